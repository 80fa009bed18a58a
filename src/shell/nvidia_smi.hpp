// Reading the two nvidia-smi queries of the machine probe and joining their
// lines to the PCI adapter records. Pure functions over captured output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/hardware_report.hpp"

namespace tolmak::shell {

inline constexpr std::string_view kNvidiaSmiProgram = "nvidia-smi";
inline constexpr std::string_view kGpuQueryArgument =
    "--query-gpu=name,memory.total,memory.used,memory.free,driver_version";
inline constexpr std::string_view kComputeAppsQueryArgument =
    "--query-compute-apps=pid,process_name,used_gpu_memory";
inline constexpr std::string_view kCsvFormatArgument = "--format=csv,noheader,nounits";

// Memory figures are MiB below 2^44, so their byte values always fit 64 bits.
inline constexpr std::uint64_t kMaxMebibytes = (std::uint64_t{1} << 44) - 1;

struct NvidiaGpuLine {
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::optional<std::string> driver_version;  // null when the field is empty

  bool operator==(const NvidiaGpuLine&) const = default;
};

// One line of the GPU query (without its line end); nullopt when it does not read.
std::optional<NvidiaGpuLine> read_gpu_line(std::string_view line);
// One piece of the compute-process query; nullopt when it does not read.
std::optional<GpuComputeProcess> read_compute_process_line(std::string_view line);

// Whole outputs: the GPU query decoded with replacement and split at line
// feeds (one carriage return before each removed); the process query split at
// line feeds with invalid UTF-8 pieces skipped. Lines that do not read are skipped.
std::vector<NvidiaGpuLine> read_gpu_lines(std::string_view standard_output);
std::vector<GpuComputeProcess> read_compute_processes(std::string_view standard_output);

// Joins each line to a PCI record of the same name: the k-th line of a name
// pairs with the k-th such record; a line without a partner appends a
// "nvidia-smi" record. Every touched record gets a copy of `processes`.
void join_nvidia_gpus(std::vector<GpuReport>& gpus, const std::vector<NvidiaGpuLine>& lines,
                      const std::vector<GpuComputeProcess>& processes);

}  // namespace tolmak::shell
