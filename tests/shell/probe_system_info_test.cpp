// The probe's reading of sysfs, procfs and os-release, against fixture trees.
#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/probe_fixture_tree.hpp"

namespace tolmak::platform {
namespace {

using namespace std::chrono_literals;
using shell::testing::ProbeFixtureTree;

// Builds roots whose sys, proc and etc directories all lie inside the fixture tree, so each read
// looks only at files the test wrote, and anything not written is simply absent.
SystemInfoRoots roots_in(const ProbeFixtureTree& tree) {
  return SystemInfoRoots{tree.path("sys"), tree.path("proc"), tree.path("etc")};
}

// A PCI device directory; `driver` names a driver whose module has `version`
// (empty: built in, no version file).
void add_pci_device(const ProbeFixtureTree& tree, const std::string& address, std::string_view pci_class,
                    std::string_view vendor, std::string_view device, std::string_view driver = {},
                    std::string_view version = {}) {
  // The device's real files go under sys/devices, each ending in a newline as sysfs values do; the
  // bus entry made below is only a relative link to this directory.
  const std::string dir = "sys/devices/pci0000:00/" + address;
  tree.write(dir + "/class", std::string(pci_class) + "\n");
  tree.write(dir + "/vendor", std::string(vendor) + "\n");
  tree.write(dir + "/device", std::string(device) + "\n");
  // From sys/bus/pci/devices the three ".." steps climb to sys, so the link resolves to
  // sys/devices/pci0000:00/<address>.
  tree.link("sys/bus/pci/devices/" + address, "../../../devices/pci0000:00/" + address);
  if (!driver.empty()) {
    const std::string module_dir = "sys/module/" + std::string(driver);
    // The module directory is made even for a driver given no version; only its version file is
    // left out.
    tree.make_dir(module_dir);
    if (!version.empty()) tree.write(module_dir + "/version", version);
    const std::string driver_dir = "sys/bus/pci/drivers/" + std::string(driver);
    // Two devices can share a driver, as the two nvidia devices do below, and creating a symlink
    // where one already exists throws, so the module link is made only once.
    if (!std::filesystem::exists(tree.path(driver_dir + "/module"))) {
      // The link sits in sys/bus/pci/drivers/<driver>, so four ".." steps reach sys before going
      // down into module/<driver>.
      tree.link(driver_dir + "/module", "../../../../module/" + std::string(driver));
    }
    // From the device directory three ".." steps reach sys, then bus/pci/drivers/<driver>, so
    // device, driver and module chain together as they do in sysfs.
    tree.link(dir + "/driver", "../../../bus/pci/drivers/" + std::string(driver));
  }
}

// Five devices are added out of address order. The network device (class 0x020000) is the only one
// outside display base class 0x03 and is expected to be dropped, which leaves four adapters sorted
// by address.
TEST(ProbeSystemInfo, ListsDisplayClassPciDevicesInAddressOrder) {
  ProbeFixtureTree tree;
  add_pci_device(tree, "0000:01:00.0", "0x030000", "0x10de", "0x2684", "nvidia", "550.54.14\n");
  add_pci_device(tree, "0000:00:02.0", "0x030000", "0x8086", "0xa780", "i915");  // built in: no version
  add_pci_device(tree, "0000:00:1f.6", "0x020000", "0x8086", "0x15bc", "e1000e", "3.2.6-k\n");  // network
  add_pci_device(tree, "0000:03:00.0", "0x038000", "0x10de", "0x20b5", "nvidia", "550.54.14\n");  // 3D controller
  // A version file holding only a newline counts as no version, the same result as the i915
  // device's missing file.
  add_pci_device(tree, "0000:05:00.0", "0x030000", "0x1002", "0x73bf", "amdgpu", "\n");
  // Only the amdgpu device gets a VRAM total, so only adapters[3] reports dedicated memory.
  tree.write("sys/devices/pci0000:00/0000:05:00.0/mem_info_vram_total", "17163091968\n");
  // The tabs and spaces between "Model:" and the name are expected to be trimmed away.
  tree.write("proc/driver/nvidia/gpus/0000:01:00.0/information",
             "Model: \t\t NVIDIA GeForce RTX 4090\nIRQ:   \t\t 185\nBus Location: \t 0000:01:00.0\n");
  tree.write("proc/driver/nvidia/gpus/0000:03:00.0/information", "IRQ: 12\n");  // no Model line

  const auto adapters = read_display_adapters(roots_in(tree));

  ASSERT_EQ(adapters.size(), 4u);
  // Addresses compare as strings, so 0000:00:02.0 comes first although it was added second.
  EXPECT_EQ(adapters[0].pci_address, "0000:00:02.0");
  EXPECT_EQ(adapters[0].vendor_id, 0x8086);
  EXPECT_EQ(adapters[0].device_id, 0xa780);
  // No proc/driver/nvidia entry exists for this device, so it has no model.
  EXPECT_EQ(adapters[0].model, std::nullopt);
  EXPECT_EQ(adapters[0].driver_version, std::nullopt);

  EXPECT_EQ(adapters[1].pci_address, "0000:01:00.0");
  EXPECT_EQ(adapters[1].model, "NVIDIA GeForce RTX 4090");
  // The trailing newline of "550.54.14\n" is trimmed.
  EXPECT_EQ(adapters[1].driver_version, "550.54.14");
  EXPECT_EQ(adapters[1].dedicated_memory_bytes, std::nullopt);

  EXPECT_EQ(adapters[2].pci_address, "0000:03:00.0");
  EXPECT_EQ(adapters[2].model, std::nullopt);

  EXPECT_EQ(adapters[3].vendor_id, 0x1002);
  EXPECT_EQ(adapters[3].driver_version, std::nullopt);  // blank version file
  // The decimal text of mem_info_vram_total is parsed as a byte count.
  EXPECT_EQ(adapters[3].dedicated_memory_bytes, 17'163'091'968u);
}

// An empty tree has none of the three roots, and every reader is expected to give an empty or zero
// result instead of failing.
TEST(ProbeSystemInfo, MissingTreesGiveEmptyValues) {
  ProbeFixtureTree tree;
  const auto roots = roots_in(tree);
  EXPECT_TRUE(read_display_adapters(roots).empty());
  EXPECT_TRUE(read_disk_volumes(roots).empty());
  EXPECT_TRUE(read_processor_names(roots).empty());
  EXPECT_EQ(read_operating_system_name(roots), std::nullopt);
  EXPECT_EQ(read_memory_info(roots).total_bytes, 0u);
}

// Values are kB times 1024: 16777216 kB gives 17179869184 bytes and 8388608 kB gives 8589934592. A
// line with another unit or a non-number zeroes only its own field, so "wrong unit" still reads
// MemAvailable as 2048. 18014398509481984 kB is 2^54, and times 1024 it would be 2^64, which is
// past uint64, so that case also gives zero.
TEST(ProbeSystemInfo, ReadsMeminfoInKilobytes) {
  struct Case {
    std::string label;
    std::string text;
    std::uint64_t total;
    std::uint64_t available;
  };
  const std::vector<Case> cases = {
      {"typical", "MemTotal:       16777216 kB\nMemFree:         1000 kB\nMemAvailable:    8388608 kB\n",
       17'179'869'184u, 8'589'934'592u},
      {"no MemAvailable", "MemTotal: 1 kB\n", 1024, 0},
      {"wrong unit", "MemTotal: 1 MB\nMemAvailable: 2 kB\n", 0, 2048},
      {"not a number", "MemTotal: many kB\n", 0, 0},
      {"overflows bytes", "MemTotal: 18014398509481984 kB\n", 0, 0},
      {"prefix key not taken", "MemTotalX: 5 kB\n", 0, 0},
  };
  for (const auto& c : cases) {
    const auto info = parse_meminfo(c.text);
    EXPECT_EQ(info.total_bytes, c.total) << c.label;
    EXPECT_EQ(info.available_bytes, c.available) << c.label;
  }
}

// A new entry starts at each "processor" line. The expected names keep the space after the colon,
// so values are not trimmed, and a processor with no "model name" line yields an empty string.
TEST(ProbeSystemInfo, ReadsOneEntryPerLogicalProcessor) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: 13th Gen Intel(R) Core(TM) i9-13900K\n\n"
      "processor\t: 1\nmodel name\t: 13th Gen Intel(R) Core(TM) i9-13900K\n\n"
      "processor\t: 2\nBogoMIPS\t: 48.00\n\n";
  const std::vector<std::string> expected = {" 13th Gen Intel(R) Core(TM) i9-13900K",
                                             " 13th Gen Intel(R) Core(TM) i9-13900K", ""};
  EXPECT_EQ(parse_cpuinfo(cpuinfo), expected);
  // A model name that comes before any processor line belongs to no entry and is dropped.
  EXPECT_TRUE(parse_cpuinfo("model name : orphan\n").empty());
}

TEST(ProbeSystemInfo, ReadsPrettyNameFromOsRelease) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string> expected;
  };
  // Quotes of either kind are stripped and backslash escapes inside double quotes are undone; a
  // missing PRETTY_NAME and an empty one both give nullopt.
  const std::vector<Case> cases = {
      {"double quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"escapes", "PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\n", "Say \"hi\" $HOME"},
      {"single quoted", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"unquoted", "PRETTY_NAME=Alpine\n", "Alpine"},
      {"missing", "NAME=Debian\n", std::nullopt},
      {"empty", "PRETTY_NAME=\"\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_os_release_pretty_name(c.text), c.expected) << c.label;
  }
}

TEST(ProbeSystemInfo, DecodesMountinfoEscapes) {
  // mountinfo writes awkward characters as a backslash followed by three octal digits: \040 is a
  // space, \011 a tab, \012 a newline and \134 a backslash.
  EXPECT_EQ(decode_mountinfo_escapes("/media/my\\040disk"), "/media/my disk");
  EXPECT_EQ(decode_mountinfo_escapes("/a\\011b\\012c\\134d"), "/a\tb\nc\\d");
  // A cut-short escape, or one that is not three octal digits, is left exactly as written.
  EXPECT_EQ(decode_mountinfo_escapes("/odd\\04"), "/odd\\04");
  EXPECT_EQ(decode_mountinfo_escapes("/odd\\x41"), "/odd\\x41");
}

// proc, sysfs and cgroup2 are expected to be dropped while overlay and tmpfs stay. Mount 27 names
// a path that was never created and is not listed. shm is mounted twice but appears once, the
// garbage line is skipped, and the escaped path comes back decoded. The order follows first
// appearance in mountinfo.
TEST(ProbeSystemInfo, ListsVolumesWithoutPseudoFileSystems) {
  ProbeFixtureTree tree;
  const auto spaced = tree.make_dir("vol/my disk");
  const auto overlay = tree.make_dir("vol/root");
  const auto shm = tree.make_dir("vol/shm");
  const auto gone = tree.path("vol/gone");
  // The mount point is written with \040, the way the kernel writes it, while the directory on
  // disk has a real space.
  const std::string escaped = (tree.path("vol") / "my\\040disk").string();
  tree.write("proc/self/mountinfo",
             "21 1 0:19 / " + overlay.string() + " rw,relatime - overlay overlay rw,lowerdir=/l\n"
             "22 21 0:20 / /proc rw,nosuid - proc proc rw\n"
             "23 21 0:21 / /sys ro shared:7 - sysfs sysfs ro\n"
             "24 21 0:22 / " + shm.string() + " rw master:1 shared:2 - tmpfs shm rw,size=65536k\n"
             "25 23 0:23 / /sys/fs/cgroup ro - cgroup2 cgroup rw\n"
             "26 21 8:1 / " + escaped + " rw - ext4 /dev/sda1 rw\n"
             "27 21 8:2 / " + gone.string() + " rw - ext4 /dev/sda2 rw\n"
             "28 21 0:24 / " + shm.string() + " rw - tmpfs tmpfs rw\n"
             "garbage line\n");

  const auto volumes = read_disk_volumes(roots_in(tree));

  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].mount_point, overlay.string());
  EXPECT_EQ(volumes[1].mount_point, shm.string());
  EXPECT_EQ(volumes[2].mount_point, spaced.string());
  for (const auto& volume : volumes) {
    // These sizes come from the real file system that holds the temporary tree, so only their
    // bounds are checked.
    EXPECT_GT(volume.total_bytes, 0u) << volume.mount_point;
    EXPECT_LE(volume.available_bytes, volume.total_bytes) << volume.mount_point;
  }
}

// A mount that does not answer (a dead network or FUSE mount) must not hold
// up the probe: it is listed without sizes and the read ends within its bound.
TEST(ProbeSystemInfo, MountsThatDoNotAnswerAreListedWithoutSpaceWithinTheBound) {
  ProbeFixtureTree tree;
  tree.write("proc/self/mountinfo",
             "21 1 8:1 / /fast rw - ext4 /dev/sda1 rw\n"
             "22 21 0:40 / /dead-nfs rw - nfs4 server:/export rw\n"
             "23 21 8:2 / /broken rw - ext4 /dev/sda2 rw\n"
             "24 21 0:41 / /dead-fuse rw - fuse.sshfs host: rw\n"
             "25 21 8:3 / /late rw - ext4 /dev/sda3 rw\n");
  // Released at the end, so the abandoned queries' threads can finish.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be waited on from several threads at once, so each query thread blocks on
  // its own copy until the release below.
  std::shared_future<void> released = release->get_future().share();
  const VolumeSpaceQuery query = [released](const std::string& mount) -> std::optional<VolumeSpace> {
    // Both /dead-nfs and /dead-fuse block here, and nothing releases them until the read has
    // returned.
    if (mount.starts_with("/dead")) released.wait();
    // A query that answers no space drops the mount entirely: /broken is missing from the expected
    // list, while the mounts that timed out stay with zero sizes.
    if (mount == "/broken") return std::nullopt;
    return VolumeSpace{1000, 400};
  };
  const auto start = std::chrono::steady_clock::now();
  // With limits of 200 ms and 300 ms, the two dead mounts use up the time, so /late is listed with
  // zero sizes even though its query would answer at once.
  const auto volumes = read_disk_volumes(roots_in(tree), query, VolumeQueryLimits{200ms, 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  // The dead queries are released only after the read returns, so a read that waited on them
  // without a bound would never end.
  release->set_value();

  EXPECT_LT(took, 1s);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;
  for (const auto& v : volumes) seen.emplace_back(v.mount_point, v.total_bytes, v.available_bytes);
  // Once the total bound has passed, later mounts are listed without being asked.
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected = {
      {"/fast", 1000, 400}, {"/dead-nfs", 0, 0}, {"/dead-fuse", 0, 0}, {"/late", 0, 0}};
  EXPECT_EQ(seen, expected);
}

TEST(ProbeSystemInfo, ReadsThisMachine) {
  // Default-constructed roots read the host itself, so this test needs a live system with memory,
  // processors and at least one listed mount.
  const SystemInfoRoots real;
  EXPECT_GT(read_memory_info(real).total_bytes, 0u);
  EXPECT_FALSE(read_processor_names(real).empty());
  EXPECT_FALSE(read_disk_volumes(real).empty());
}

}  // namespace
}  // namespace tolmak::platform
