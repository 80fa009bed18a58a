// detect_hardware over fixture trees with a scripted program runner.
#include "shell/hardware_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "shell/nvidia_smi.hpp"
#include "support/probe_fixture_tree.hpp"

namespace tolmak::shell {
namespace {

using platform::ProcessError;
using platform::ProcessOutput;
using platform::ProcessRequest;
using testing::ProbeFixtureTree;

// nvidia-smi reports memory in MiB, and the expected reports scale each of its figures by this.
constexpr std::uint64_t MiB = 1'048'576;

using RunResult = std::expected<ProcessOutput, ProcessError>;

// Answers the GPU and the process query with fixed results and records every request.
struct ScriptedNvidiaSmi {
  // Both queries default to a clean exit with empty output.
  RunResult gpus = ProcessOutput{0, "", ""};
  RunResult apps = ProcessOutput{0, "", ""};
  // Every request the runner receives, in order, so tests can check the program, arguments, limits
  // and how many queries ran.
  std::vector<ProcessRequest> requests;

  // The lambda captures this, so the ScriptedNvidiaSmi must outlive every use of the runner. The
  // first argument chooses the answer, and any other request is reported as never started.
  ProgramRunner runner() {
    return [this](const ProcessRequest& request) -> RunResult {
      requests.push_back(request);
      if (!request.args.empty() && request.args[0] == kGpuQueryArgument) return gpus;
      if (!request.args.empty() && request.args[0] == kComputeAppsQueryArgument) return apps;
      return std::unexpected(ProcessError::NotStarted);
    };
  }
};

// Puts text on stderr; the success cases show it does not stop standard output from being parsed.
RunResult exited(int code, std::string standard_output) {
  return ProcessOutput{code, std::move(standard_output), "some noise on stderr"};
}

// A machine with one NVIDIA card (named by its driver) and one Intel adapter.
struct MachineTree {
  ProbeFixtureTree tree;

  // Two display adapters: 0000:00:02.0 has no driver files, while 0000:01:00.0 gets a driver
  // module version and a model line that names it. meminfo is in kB, so the report multiplies by
  // 1024. cpuinfo holds two processor entries, one with a padded model name.
  MachineTree() {
    add_display("0000:00:02.0", "0x8086", "0xa780");
    add_display("0000:01:00.0", "0x10de", "0x2684");
    tree.write("sys/bus/pci/devices/0000:01:00.0/driver/module/version", "535.104.05\n");
    tree.write("proc/driver/nvidia/gpus/0000:01:00.0/information", "Model: \t\t NVIDIA GeForce RTX 4090\n");
    tree.write("proc/meminfo", "MemTotal:       32768000 kB\nMemAvailable:   30000000 kB\n");
    tree.write("proc/cpuinfo",
               "processor\t: 0\nmodel name\t:   AMD Ryzen 9 7950X 16-Core Processor  \n\n"
               "processor\t: 1\nmodel name\t: AMD Ryzen 9 7950X 16-Core Processor\n\n");
    tree.write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    tree.make_dir("data disk");
    // The mount point is written with the \040 escape for a space, as mountinfo does, and must
    // come back as the real path; the proc mount yields no disk.
    tree.write("proc/self/mountinfo", "30 1 8:1 / " + (tree.path("data\\040disk")).string() +
                                          " rw - ext4 /dev/sda1 rw\n31 1 0:5 / /proc rw - proc proc rw\n");
  }

  void add_display(const std::string& address, std::string_view vendor, std::string_view device) {
    const std::string dir = "sys/bus/pci/devices/" + address;
    // Class 0x030000 is the PCI display-controller class, used for both adapters.
    tree.write(dir + "/class", "0x030000\n");
    tree.write(dir + "/vendor", std::string(vendor) + "\n");
    tree.write(dir + "/device", std::string(device) + "\n");
  }

  platform::SystemInfoRoots roots() const {
    // Roots in the order sys, proc, etc, each inside the fixture tree.
    return {tree.path("sys"), tree.path("proc"), tree.path("etc")};
  }
};

TEST(ProbeDetectHardware, ReadsTheSnapshotAndJoinsNvidiaSmi) {
  MachineTree machine;
  ScriptedNvidiaSmi smi;
  // Both outputs end their lines with CRLF, which is accepted.
  smi.gpus = exited(0, "NVIDIA GeForce RTX 4090, 24564, 1200, 23000, 550.54.14\r\n");
  smi.apps = exited(0, "4242, /usr/bin/python3, 1024\r\n");

  const HardwareReport report = detect_hardware(machine.roots(), smi.runner());

  EXPECT_EQ(report.operating_system, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(report.cpu_model, "AMD Ryzen 9 7950X 16-Core Processor");
  EXPECT_EQ(report.cpu_threads, 2u);
  EXPECT_EQ(report.total_memory_bytes, 32'768'000ull * 1024);
  EXPECT_EQ(report.available_memory_bytes, 30'000'000ull * 1024);
  ASSERT_EQ(report.disks.size(), 1u);
  EXPECT_EQ(report.disks[0].mount_point, machine.tree.path("data disk").string());

  const std::vector<GpuComputeProcess> processes = {{4242, "/usr/bin/python3", 1024 * MiB}};
  // The adapter without a driver name is named from its vendor and device IDs without the 0x
  // prefix. The named adapter keeps its place but takes nvidia-smi's figures scaled by MiB, its
  // driver version in place of the module's 535.104.05, and the process list.
  const std::vector<GpuReport> expected_gpus = {
      {"PCI 8086:a780", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "linux-pci", {}},
      {"NVIDIA GeForce RTX 4090", "550.54.14", 24564 * MiB, 1200 * MiB, 23000 * MiB, "linux-pci+nvidia-smi",
       processes},
  };
  EXPECT_EQ(report.gpus, expected_gpus);

  // Both queries share the form checked below, with the GPU query first: a 20 second limit and an
  // output cap of 4 << 20 = 4194304 bytes.
  ASSERT_EQ(smi.requests.size(), 2u);
  for (const auto& request : smi.requests) {
    EXPECT_EQ(request.program, "nvidia-smi");
    ASSERT_EQ(request.args.size(), 2u);
    EXPECT_EQ(request.args[1], "--format=csv,noheader,nounits");
    EXPECT_EQ(request.time_limit, std::chrono::seconds(20));
    EXPECT_EQ(request.output_cap, std::size_t{4} << 20);
  }
  EXPECT_EQ(smi.requests[0].args[0], "--query-gpu=name,memory.total,memory.used,memory.free,driver_version");
  EXPECT_EQ(smi.requests[1].args[0], "--query-compute-apps=pid,process_name,used_gpu_memory");
}

TEST(ProbeDetectHardware, FailedGpuQueryLeavesAdaptersAloneAndSkipsTheProcessQuery) {
  // A non-zero exit or a -1 code counts as failure even with well-formed output.
  const std::vector<std::pair<std::string, RunResult>> failures = {
      {"not started", std::unexpected(ProcessError::NotStarted)},
      {"timed out", std::unexpected(ProcessError::TimedOut)},
      {"output too large", std::unexpected(ProcessError::OutputTooLarge)},
      {"exit 9", exited(9, "NVIDIA GeForce RTX 4090, 24564, 1200, 23000, 550.54.14\n")},
      {"killed by a signal", exited(-1, "NVIDIA GeForce RTX 4090, 24564, 1200, 23000, 550.54.14\n")},
  };
  MachineTree machine;
  for (const auto& [label, failure] : failures) {
    ScriptedNvidiaSmi smi;
    smi.gpus = failure;
    const HardwareReport report = detect_hardware(machine.roots(), smi.runner());
    // Only the GPU query ran; when it fails, the process query is skipped.
    EXPECT_EQ(smi.requests.size(), 1u) << label;
    ASSERT_EQ(report.gpus.size(), 2u) << label;
    EXPECT_EQ(report.gpus[1].source, "linux-pci") << label;
    // The adapter keeps its module driver version and gets no video memory figures.
    EXPECT_EQ(report.gpus[1].driver_version, "535.104.05") << label;
    EXPECT_EQ(report.gpus[1].dedicated_vram_bytes, std::nullopt) << label;
  }
}

TEST(ProbeDetectHardware, FailedProcessQueryGivesEmptyProcessLists) {
  const std::vector<std::pair<std::string, RunResult>> failures = {
      {"not started", std::unexpected(ProcessError::NotStarted)},
      {"timed out", std::unexpected(ProcessError::TimedOut)},
      {"output too large", std::unexpected(ProcessError::OutputTooLarge)},
      {"exit 2", exited(2, "4242, python3, 1024\n")},
  };
  // An empty tree gives no PCI adapters, so the nvidia-smi card is appended with source
  // nvidia-smi.
  ProbeFixtureTree empty;
  for (const auto& [label, failure] : failures) {
    ScriptedNvidiaSmi smi;
    smi.gpus = exited(0, "NVIDIA A100-SXM4-80GB, 81920, 0, 81920, 550.54.14\n");
    smi.apps = failure;
    const auto report = detect_hardware({empty.path("sys"), empty.path("proc"), empty.path("etc")}, smi.runner());
    ASSERT_EQ(report.gpus.size(), 1u) << label;
    EXPECT_EQ(report.gpus[0].source, "nvidia-smi") << label;
    EXPECT_EQ(report.gpus[0].dedicated_vram_bytes, 81920 * MiB) << label;
    // A failed process query still leaves the card, with an empty process list.
    EXPECT_TRUE(report.gpus[0].active_compute_processes.empty()) << label;
  }
}

TEST(ProbeDetectHardware, UnreadableGpuLineKeepsTheAdapterRecord) {
  MachineTree machine;
  ScriptedNvidiaSmi smi;
  // A field of [N/A] makes the line unreadable, so it is dropped and the adapter stays as PCI
  // reading left it.
  smi.gpus = exited(0, "NVIDIA GeForce RTX 4090, [N/A], 1200, 23000, 550.54.14\n");
  const auto report = detect_hardware(machine.roots(), smi.runner());
  ASSERT_EQ(report.gpus.size(), 2u);
  EXPECT_EQ(report.gpus[1].source, "linux-pci");
  EXPECT_EQ(report.gpus[1].driver_version, "535.104.05");
}

TEST(ProbeDetectHardware, EmptyMachineStillAnswers) {
  ProbeFixtureTree empty;
  ScriptedNvidiaSmi smi;
  smi.gpus = std::unexpected(ProcessError::NotStarted);
  const auto report = detect_hardware({empty.path("sys"), empty.path("proc"), empty.path("etc")}, smi.runner());
  // Absent strings are null and counts are zero; disks and gpus are empty arrays, not null.
  EXPECT_EQ(json::dump_compact(to_json(report)),
            R"({"operatingSystem":null,"cpuModel":null,"cpuThreads":0,"totalMemoryBytes":0,)"
            R"("availableMemoryBytes":0,"disks":[],"gpus":[]})");
}

TEST(ProbeDetectHardware, BlankCpuModelIsNull) {
  ProbeFixtureTree tree;
  // The first model name is only a no-break space and a space, which trims to blank. The result is
  // null even though the second processor is named, while both entries still count as threads.
  tree.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: \u00a0 \n\nprocessor\t: 1\nmodel name\t: Named\n");
  ScriptedNvidiaSmi smi;
  const auto report = detect_hardware({tree.path("sys"), tree.path("proc"), tree.path("etc")}, smi.runner());
  EXPECT_EQ(report.cpu_model, std::nullopt);
  EXPECT_EQ(report.cpu_threads, 2u);
}

TEST(ProbeDetectHardware, ReportJsonKeepsDeclaredKeyOrder) {
  HardwareReport report;
  report.operating_system = "Debian GNU/Linux 12 (bookworm)";
  report.cpu_threads = 16;
  report.total_memory_bytes = 34'359'738'368u;
  report.available_memory_bytes = 30'000'000'000u;
  report.disks = {{"/", 500'000'000'000u, 123'456'789u}};
  report.gpus = {
      {"PCI 8086:a780", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "linux-pci", {}},
      {"NVIDIA GeForce RTX 4090", "550.54.14", 25'757'220'864u, 1'258'291'200u, 24'117'248'000u,
       "linux-pci+nvidia-smi", {{4242, "", 536'870'912u}}},
  };
  // Keys follow declaration order, an empty process name stays an empty string, and absent figures
  // are null.
  EXPECT_EQ(json::dump_compact(to_json(report)),
            R"j({"operatingSystem":"Debian GNU/Linux 12 (bookworm)","cpuModel":null,"cpuThreads":16,)j"
            R"j("totalMemoryBytes":34359738368,"availableMemoryBytes":30000000000,)j"
            R"j("disks":[{"mountPoint":"/","totalBytes":500000000000,"availableBytes":123456789}],)j"
            R"j("gpus":[{"name":"PCI 8086:a780","driverVersion":null,"dedicatedVramBytes":null,)j"
            R"j("usedVramBytes":null,"freeVramBytes":null,"source":"linux-pci","activeComputeProcesses":[]},)j"
            R"j({"name":"NVIDIA GeForce RTX 4090","driverVersion":"550.54.14","dedicatedVramBytes":25757220864,)j"
            R"j("usedVramBytes":1258291200,"freeVramBytes":24117248000,"source":"linux-pci+nvidia-smi",)j"
            R"j("activeComputeProcesses":[{"pid":4242,"processName":"","usedVramBytes":536870912}]}]})j");
}

}  // namespace
}  // namespace tolmak::shell
