/*
 * Pins the compatibility rule applied to a HardwareReport, the JSON and text that report its
 * outcome, and how machine_resources gathers free memory figures. Each table case fills only total
 * memory and the GPU list. The rule is therefore seen to depend on those two inputs and on each
 * card's source and dedicated video memory.
 */
#include "shell/compatibility.hpp"
#include "shell/machine_resources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmak::shell {
namespace {

// Binary units: MiB is 2^20 bytes and GiB is 2^30, so 20480 * MiB is exactly 20 GiB.
constexpr std::uint64_t MiB = 1'048'576;
constexpr std::uint64_t GiB = 1'073'741'824;

// Builds a card report in which only the source and dedicated video memory vary; every other
// figure is absent and the process list is empty.
GpuReport gpu(std::string source, std::optional<std::uint64_t> dedicated) {
  return GpuReport{"GPU", std::nullopt, dedicated, std::nullopt, std::nullopt, std::move(source), {}};
}

TEST(Compatibility, AppliesTheVideoMemoryAndMemoryBounds) {
  struct Case {
    std::string label;
    std::uint64_t total_memory;
    std::vector<GpuReport> gpus;
    bool incompatible;
  };
  // Each bound is tested at its edge. A joined card of 20480 MiB passes and one MiB less fails; 16
  // GiB of memory passes and one byte less fails. A linux-pci card does not qualify even at 48
  // GiB, two cards are judged one by one rather than summed, and one qualifying card is enough
  // among others.
  const std::vector<Case> cases = {
      {"20480 MiB joined card", 16 * GiB, {gpu("linux-pci+nvidia-smi", 20480 * MiB)}, false},
      {"20479 MiB joined card", 16 * GiB, {gpu("linux-pci+nvidia-smi", 20479 * MiB)}, true},
      {"nvidia-smi only card", 16 * GiB, {gpu("nvidia-smi", 24564 * MiB)}, false},
      {"one byte too little memory", 16 * GiB - 1, {gpu("nvidia-smi", 24564 * MiB)}, true},
      {"pci-only card never counts", 64 * GiB, {gpu("linux-pci", 48 * GiB)}, true},
      {"two 12 GiB cards are not added", 64 * GiB, {gpu("nvidia-smi", 12 * GiB), gpu("nvidia-smi", 12 * GiB)}, true},
      {"no video memory figure", 64 * GiB, {gpu("nvidia-smi", std::nullopt)}, true},
      {"no GPU at all", 64 * GiB, {}, true},
      {"qualifying card beside others", 32 * GiB,
       {gpu("linux-pci", std::nullopt), gpu("linux-pci+nvidia-smi", 8 * GiB), gpu("nvidia-smi", 80 * GiB)}, false},
  };
  for (const auto& c : cases) {
    HardwareReport report;
    report.total_memory_bytes = c.total_memory;
    report.gpus = c.gpus;
    EXPECT_EQ(assess_machine_compatibility(report).incompatible, c.incompatible) << c.label;
  }
}

TEST(Compatibility, JsonFormAndRefusalText) {
  // kIncompatibleMachineText is pinned byte for byte because the dispatcher sends it as its
  // refusal payload.
  EXPECT_EQ(json::dump_compact(to_json(MachineCompatibilityState{.incompatible = false})), R"({"state":"compatible"})");
  EXPECT_EQ(json::dump_compact(to_json(MachineCompatibilityState{.incompatible = true})), R"({"state":"incompatible"})");
  EXPECT_EQ(kIncompatibleMachineText, "\xe6\x82\xa8\xe7\x9a\x84\xe7\x94\xb5\xe8\x84\x91\xe6\x97\xa0\xe6\xb3\x95"
                                      "\xe8\xbf\x90\xe8\xa1\x8c\xe8\xaf\xa5\xe8\xbd\xaf\xe4\xbb\xb6");
}

}  // namespace
}  // namespace tolmak::shell

namespace tolmak::shell {
namespace {

// Unlike the compatibility rule, source does not matter here. The linux-pci card's free figure is
// kept, the card with no figure is skipped, and order is kept, giving {21'000'000'000, 5}.
TEST(MachineResources, EveryGpuWithAFreeFigureCounts) {
  HardwareReport report;
  report.available_memory_bytes = 8'000'000'000;
  GpuReport pci_only;
  pci_only.source = "linux-pci";
  pci_only.free_vram_bytes = 21'000'000'000;
  GpuReport no_figure;
  no_figure.source = "nvidia-smi";
  GpuReport smi;
  smi.source = "nvidia-smi";
  smi.free_vram_bytes = 5;
  report.gpus = {pci_only, no_figure, smi};
  const supervision::MachineResources resources = machine_resources(report);
  EXPECT_EQ(resources.available_memory_bytes, 8'000'000'000u);
  EXPECT_EQ(resources.free_vram_bytes, (std::vector<std::uint64_t>{21'000'000'000, 5}));
}

}  // namespace
}  // namespace tolmak::shell
