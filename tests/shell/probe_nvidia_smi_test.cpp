/*
 * Checks how nvidia-smi CSV output becomes records and how its cards are joined to PCI adapter
 * reports. read_gpu_line takes five fields: name, total, used and free memory in MiB, and driver
 * version. read_compute_process_line takes three: pid, name and memory in MiB. read_gpu_lines and
 * read_compute_processes apply these to whole outputs, and join_nvidia_gpus matches the cards to
 * adapters by name.
 */
#include "shell/nvidia_smi.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolmak::shell {
namespace {

constexpr std::uint64_t MiB = 1'048'576;

struct GpuLineCase {
  std::string label;
  std::string line;
  std::optional<NvidiaGpuLine> expected;
};

TEST(ProbeNvidiaSmi, ReadsGpuLines) {
  // One plus sign and leading zeros are allowed, white space including Unicode spaces is trimmed,
  // and an empty driver version becomes absent. MiB values must stay below 2^44 so bytes fit 64
  // bits: 17592186044415 * 1048576 = 2^64 - 2^20 = 18446744073708503040. Exactly five fields are
  // needed, so a comma in a name rejects the line.
  const std::vector<GpuLineCase> cases = {
      {"plain", "NVIDIA GeForce RTX 4090, 24564, 1200, 23000, 550.54.14",
       NvidiaGpuLine{"NVIDIA GeForce RTX 4090", 25'757'220'864, 1'258'291'200, 24'117'248'000, "550.54.14"}},
      {"plus signs and leading zeros", "A,+24564,+0,007,1", NvidiaGpuLine{"A", 24564 * MiB, 0, 7 * MiB, "1"}},
      {"unicode white space trimmed", "\u3000A\u00a0 ,\t1 , 2,3 ,\u2003v ", NvidiaGpuLine{"A", MiB, 2 * MiB, 3 * MiB, "v"}},
      {"empty driver version", "A, 1, 2, 3, ", NvidiaGpuLine{"A", MiB, 2 * MiB, 3 * MiB, std::nullopt}},
      {"just below 2^44", "A, 17592186044415, 0, 0, v",
       NvidiaGpuLine{"A", 18'446'744'073'708'503'040u, 0, 0, "v"}},
      {"2^44", "A, 17592186044416, 0, 0, v", std::nullopt},
      {"far beyond 64 bits", "A, 99999999999999999999999, 0, 0, v", std::nullopt},
      {"comma in the name (6 fields)", "NVIDIA GeForce, RTX 4090, 24564, 1200, 23000, 550", std::nullopt},
      {"4 fields", "A, 1, 2, 3", std::nullopt},
      {"empty name", " , 1, 2, 3, v", std::nullopt},
      {"missing memory field", "A, , 2, 3, v", std::nullopt},
      {"not available", "A, [N/A], 2, 3, v", std::nullopt},
      {"minus sign", "A, -1, 2, 3, v", std::nullopt},
      {"lone plus", "A, +, 2, 3, v", std::nullopt},
      {"double plus", "A, ++1, 2, 3, v", std::nullopt},
      {"space inside a number", "A, 24 564, 2, 3, v", std::nullopt},
      {"fraction", "A, 1.5, 2, 3, v", std::nullopt},
      {"unit left in", "A, 1 MiB, 2, 3, v", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_gpu_line(c.line), c.expected) << c.label;
  }
}

struct ProcessLineCase {
  std::string label;
  std::string line;
  std::optional<GpuComputeProcess> expected;
};

TEST(ProbeNvidiaSmi, ReadsComputeProcessLines) {
  // Pids must fit 32 bits, with 4294967295 the largest accepted. An empty process name is kept,
  // and memory follows the same 2^44 limit as the card lines.
  const std::vector<ProcessLineCase> cases = {
      {"plain", "4242, /usr/bin/python3, 1024", GpuComputeProcess{4242, "/usr/bin/python3", 1024 * MiB}},
      {"windows line end", "7, llama-server.exe, 20000\r", GpuComputeProcess{7, "llama-server.exe", 20000 * MiB}},
      {"empty name", "12, , 512", GpuComputeProcess{12, "", 536'870'912}},
      {"largest pid", "4294967295, a, 1", GpuComputeProcess{4'294'967'295u, "a", MiB}},
      {"pid beyond 32 bits", "4294967296, a, 1", std::nullopt},
      {"signed pid", "+9, a, +1", GpuComputeProcess{9, "a", MiB}},
      {"memory not reported", "12, a, [N/A]", std::nullopt},
      {"memory at 2^44", "12, a, 17592186044416", std::nullopt},
      {"negative pid", "-12, a, 1", std::nullopt},
      {"comma in name", "12, a, b, 1", std::nullopt},
      {"two fields", "12, 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_compute_process_line(c.line), c.expected) << c.label;
  }
}

TEST(ProbeNvidiaSmi, GpuOutputSplitsLinesAndDecodesWithReplacement) {
  // Lines end with LF or CRLF. The unreadable line is dropped, the 0xff byte becomes the UTF-8
  // replacement character, and an empty trailing driver field gives no version.
  const auto lines = read_gpu_lines("A, 1, 2, 3, v1\r\nbad line\r\nB\xff, 4, 5, 6, v2\nC, 7, 8, 9, \r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].driver_version, "v1");
  EXPECT_EQ(lines[1].name, "B\xef\xbf\xbd");
  EXPECT_EQ(lines[2].name, "C");
  EXPECT_EQ(lines[2].driver_version, std::nullopt);
}

TEST(ProbeNvidiaSmi, ProcessOutputSkipsInvalidUtf8PiecesAndKeepsCrlfLines) {
  // Unlike the GPU output, a line with invalid UTF-8 is dropped whole rather than repaired.
  const auto processes = read_compute_processes("1, bad\xff, 2\r\n3, ok, 4\r\n5, , 512\r\n");
  const std::vector<GpuComputeProcess> expected = {{3, "ok", 4 * MiB}, {5, "", 512 * MiB}};
  EXPECT_EQ(processes, expected);
}

// An adapter report as PCI reading gives it: a name, maybe a driver version, no figures and no
// processes.
GpuReport pci(std::string name, std::optional<std::string> driver = std::nullopt) {
  return GpuReport{std::move(name), std::move(driver), {}, {}, {}, std::string(kSourcePci), {}};
}

TEST(ProbeNvidiaSmi, JoinReplacesFiguresOfTheNamedAdapterAndAppendsTheRest) {
  std::vector<GpuReport> gpus = {pci("NVIDIA GeForce RTX 4090", "535.1"), pci("PCI 8086:a780", "6.1")};
  const std::vector<GpuComputeProcess> processes = {{4242, "python3", 1024 * MiB}};
  // Both cards get the same full process list; it is not split per card. The unmatched adapter is
  // untouched, and the unmatched A2 line is appended with source nvidia-smi.
  join_nvidia_gpus(gpus,
                   {{"NVIDIA GeForce RTX 4090", 24564 * MiB, 1200 * MiB, 23000 * MiB, "550.54.14"},
                    {"NVIDIA A2", 15356 * MiB, 0, 15356 * MiB, std::nullopt}},
                   processes);

  const std::vector<GpuReport> expected = {
      {"NVIDIA GeForce RTX 4090", "550.54.14", 25'757'220'864, 1'258'291'200, 24'117'248'000,
       "linux-pci+nvidia-smi", processes},
      pci("PCI 8086:a780", "6.1"),
      {"NVIDIA A2", std::nullopt, 15356 * MiB, 0, 15356 * MiB, "nvidia-smi", processes},
  };
  EXPECT_EQ(gpus, expected);
}

TEST(ProbeNvidiaSmi, JoinWithEmptyDriverVersionClearsTheAdapterOne) {
  std::vector<GpuReport> gpus = {pci("A", "535.1")};
  // The empty version from nvidia-smi replaces the adapter's 535.1 rather than keeping it.
  join_nvidia_gpus(gpus, {{"A", MiB, 0, MiB, std::nullopt}}, {});
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].driver_version, std::nullopt);
  EXPECT_EQ(gpus[0].source, "linux-pci+nvidia-smi");
}

TEST(ProbeNvidiaSmi, JoinPairsSeveralCardsOfOneNameInOrder) {
  std::vector<GpuReport> gpus = {pci("X"), pci("Y"), pci("X")};
  // Cards and adapters of one name pair in order. The first two X lines fill adapters 0 and 2 and
  // Y is passed over. The third X has no adapter left, so it is appended.
  join_nvidia_gpus(gpus, {{"X", 1 * MiB, 0, 0, "a"}, {"X", 2 * MiB, 0, 0, "b"}, {"X", 3 * MiB, 0, 0, "c"}}, {});

  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[0].dedicated_vram_bytes, 1 * MiB);
  EXPECT_EQ(gpus[0].source, "linux-pci+nvidia-smi");
  EXPECT_EQ(gpus[1], pci("Y"));
  EXPECT_EQ(gpus[2].dedicated_vram_bytes, 2 * MiB);
  EXPECT_EQ(gpus[2].source, "linux-pci+nvidia-smi");
  EXPECT_EQ(gpus[3].name, "X");
  EXPECT_EQ(gpus[3].dedicated_vram_bytes, 3 * MiB);
  EXPECT_EQ(gpus[3].source, "nvidia-smi");
}

}  // namespace
}  // namespace tolmak::shell
