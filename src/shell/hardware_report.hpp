// The machine probe's snapshot: operating system, processor, memory, volumes
// and GPUs. Plain values owned by the caller; the JSON form keeps the fields'
// declared order and writes absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolmak::shell {

// GPU record sources; the compatibility rule looks only for "nvidia-smi" inside.
inline constexpr std::string_view kSourcePci = "linux-pci";
inline constexpr std::string_view kSourceNvidiaSmi = "nvidia-smi";
inline constexpr std::string_view kSourcePciNvidiaSmi = "linux-pci+nvidia-smi";

struct GpuComputeProcess {
  std::uint32_t pid = 0;
  std::string process_name;  // may be empty
  std::uint64_t used_vram_bytes = 0;

  bool operator==(const GpuComputeProcess&) const = default;
};

struct GpuReport {
  std::string name;  // trimmed, never empty
  std::optional<std::string> driver_version;
  std::optional<std::uint64_t> dedicated_vram_bytes;
  std::optional<std::uint64_t> used_vram_bytes;
  std::optional<std::uint64_t> free_vram_bytes;
  std::string source;
  std::vector<GpuComputeProcess> active_compute_processes;

  bool operator==(const GpuReport&) const = default;
};

struct DiskReport {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;

  bool operator==(const DiskReport&) const = default;
};

struct HardwareReport {
  std::optional<std::string> operating_system;
  std::optional<std::string> cpu_model;
  std::uint64_t cpu_threads = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::vector<DiskReport> disks;
  std::vector<GpuReport> gpus;

  bool operator==(const HardwareReport&) const = default;
};

json::Ordered to_json(const GpuComputeProcess& process);
json::Ordered to_json(const GpuReport& gpu);
json::Ordered to_json(const DiskReport& disk);
json::Ordered to_json(const HardwareReport& report);

}  // namespace tolmak::shell
