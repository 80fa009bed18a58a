// The probe through the real process runner, with the stand-in nvidia-smi
// first on PATH.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "shell/compatibility.hpp"
#include "shell/hardware_probe.hpp"
#include "platform/support/scoped_env.hpp"
#include "support/probe_fixture_tree.hpp"

namespace tolmak::shell {
namespace {

using testing::ProbeFixtureTree;
using platform::testing::ScopedEnv;

constexpr std::uint64_t MiB = 1'048'576;

// Reads the whole file as bytes.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Prepended to PATH so that its nvidia-smi is found before any other.
const std::string kFakeDir = std::string(TOLMAK_SOURCE_DIR) + "/tests/shell/fake-nvidia-smi";
const std::string kGpus24GiB = std::string(TOLMAK_SOURCE_DIR) + "/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt";

struct FakeNvidiaSmiTest : ::testing::Test {
  ProbeFixtureTree tree;
  ScopedEnv env;

  FakeNvidiaSmiTest() {
    // Falls back to /usr/bin:/bin when PATH is unset.
    env.set("PATH", kFakeDir + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
    // Each invocation's arguments land in this log, one line per call, as calls() compares.
    env.set("TOLMAK_FAKE_NVIDIA_SMI_LOG", tree.path("calls.log").string());
    // The query variables are cleared so that values from the surrounding environment cannot steer
    // a run; each test sets what it needs.
    env.set("TOLMAK_FAKE_NVIDIA_SMI_GPUS", std::nullopt);
    env.set("TOLMAK_FAKE_NVIDIA_SMI_APPS", std::nullopt);
    env.set("TOLMAK_FAKE_NVIDIA_SMI_GPUS_EXIT", std::nullopt);
    // 33554432 kB is 32 GiB, above the 16 GiB the compatibility rule needs.
    tree.write("proc/meminfo", "MemTotal: 33554432 kB\nMemAvailable: 30000000 kB\n");
  }

  HardwareReport probe() {
    // Uses the real platform::run_process, so PATH decides which program runs.
    return detect_hardware({tree.path("sys"), tree.path("proc"), tree.path("etc")}, &platform::run_process);
  }
  std::string calls() { return read_all(tree.path("calls.log")); }
};

TEST_F(FakeNvidiaSmiTest, TwentyFourGibCardMakesTheMachineCompatible) {
  env.set("TOLMAK_FAKE_NVIDIA_SMI_GPUS", kGpus24GiB);
  env.set("TOLMAK_FAKE_NVIDIA_SMI_APPS", tree.write("apps.txt", "4242, /usr/bin/python3, 1024\r\n").string());

  const HardwareReport report = probe();

  ASSERT_EQ(report.gpus.size(), 1u);
  // The tree has no PCI adapters, so the card comes only from nvidia-smi.
  const GpuReport expected{"NVIDIA GeForce RTX 4090", "550.54.14", 24564 * MiB, 1200 * MiB, 23000 * MiB,
                           "nvidia-smi", {{4242, "/usr/bin/python3", 1024 * MiB}}};
  EXPECT_EQ(report.gpus[0], expected);
  EXPECT_FALSE(assess_machine_compatibility(report).incompatible);
  EXPECT_EQ(calls(),
            "--query-gpu=name,memory.total,memory.used,memory.free,driver_version --format=csv,noheader,nounits\n"
            "--query-compute-apps=pid,process_name,used_gpu_memory --format=csv,noheader,nounits\n");
}

TEST_F(FakeNvidiaSmiTest, FailingGpuQueryStopsBeforeTheProcessQuery) {
  struct Case {
    std::string label;
    std::optional<std::string> gpu_file;
    std::optional<std::string> exit_code;
  };
  const std::vector<Case> cases = {
      {"no driver", std::nullopt, std::nullopt},
      {"non-zero exit with output", kGpus24GiB, "3"},
  };
  for (const auto& c : cases) {
    // The log is removed before each case so the comparison sees only that case's calls.
    std::filesystem::remove(tree.path("calls.log"));
    ScopedEnv scoped;
    scoped.set("TOLMAK_FAKE_NVIDIA_SMI_GPUS", c.gpu_file);
    scoped.set("TOLMAK_FAKE_NVIDIA_SMI_GPUS_EXIT", c.exit_code);
    const HardwareReport report = probe();
    // Neither a missing GPU file nor exit code 3 with good output yields a card.
    EXPECT_TRUE(report.gpus.empty()) << c.label;
    EXPECT_TRUE(assess_machine_compatibility(report).incompatible) << c.label;
    EXPECT_EQ(calls(),
              "--query-gpu=name,memory.total,memory.used,memory.free,driver_version --format=csv,noheader,nounits\n")
        << c.label;
  }
}

TEST_F(FakeNvidiaSmiTest, MissingProgramLeavesNoNvidiaRecords) {
  // An empty directory as PATH means nvidia-smi cannot start, yet memory is still read from
  // meminfo.
  env.set("PATH", tree.make_dir("empty-bin").string());
  const HardwareReport report = probe();
  EXPECT_TRUE(report.gpus.empty());
  EXPECT_EQ(report.total_memory_bytes, 33'554'432ull * 1024);
}

}  // namespace
}  // namespace tolmak::shell
