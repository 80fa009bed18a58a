/*
 * Builds a HardwareReport from one fresh pass over the system roots and up to two nvidia-smi runs.
 * detect_hardware reads memory, processor names, volumes and the operating system name, and turns
 * each display adapter into a PCI record through adapter_records. Only when the GPU query succeeds
 * does it run the compute-process query and hand both outputs to join_nvidia_gpus. Every external
 * run goes through the given ProgramRunner; the no-argument overload uses default roots and
 * platform::run_process.
 */
#include "shell/hardware_probe.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "shell/nvidia_smi.hpp"

namespace tolmak::shell {
namespace {

// Standard output of a run that started and exited with 0; nullopt otherwise.
std::optional<std::string> run_nvidia_smi(const ProgramRunner& run, std::string_view query) {
  platform::ProcessRequest request;
  request.program = std::string(kNvidiaSmiProgram);
  request.args = {std::string(query), std::string(kCsvFormatArgument)};
  request.time_limit = kProbeProgramTimeLimit;
  request.output_cap = kProbeProgramOutputCap;
  auto result = run(request);
  // A runner error and a non-zero exit both give nullopt, so a missing program, a timeout and a
  // failing query are treated alike.
  if (!result || result->exit_code != 0) return std::nullopt;
  return std::move(result->standard_output);
}

std::optional<std::string> trimmed_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string decoded = text::decode_utf8_lossy(*raw);
  const auto trimmed = text::trim_white_space(decoded);
  // Whitespace-only text counts as absent, so a blank model falls back to the PCI name.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string pci_name(const platform::DisplayAdapter& adapter) {
  // Room for the 13 characters of a 16-bit pair plus the terminator; snprintf truncates anything
  // longer. Example: vendor 0x1234 and device 0x000a give "PCI 1234:000a".
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "PCI %04x:%04x", static_cast<unsigned>(adapter.vendor_id),
                static_cast<unsigned>(adapter.device_id));
  return buffer;
}

}  // namespace

std::vector<GpuReport> adapter_records(const std::vector<platform::DisplayAdapter>& adapters) {
  std::vector<GpuReport> records;
  records.reserve(adapters.size());
  for (const auto& adapter : adapters) {
    GpuReport record;
    record.name = trimmed_text(adapter.model).value_or(pci_name(adapter));
    // An empty driver string stays absent; a non-empty one is decoded but not trimmed.
    if (adapter.driver_version && !adapter.driver_version->empty()) {
      record.driver_version = text::decode_utf8_lossy(*adapter.driver_version);
    }
    record.dedicated_vram_bytes = adapter.dedicated_memory_bytes;
    record.source = std::string(kSourcePci);
    records.push_back(std::move(record));
  }
  return records;
}

HardwareReport detect_hardware(const platform::SystemInfoRoots& roots, const ProgramRunner& run) {
  HardwareReport report;

  // 1. System snapshot.
  const platform::MemoryInfo memory = platform::read_memory_info(roots);
  const std::vector<std::string> processors = platform::read_processor_names(roots);
  std::vector<platform::DiskVolume> volumes = platform::read_disk_volumes(roots);
  const std::optional<std::string> operating_system = platform::read_operating_system_name(roots);

  // 2. Display adapters.
  report.gpus = adapter_records(platform::read_display_adapters(roots));

  // 3. nvidia-smi: the process query runs only after a GPU query that worked.
  if (const auto gpu_output = run_nvidia_smi(run, kGpuQueryArgument)) {
    const auto process_output = run_nvidia_smi(run, kComputeAppsQueryArgument);
    // A failed process query still lets the GPU lines join, with empty process lists.
    const auto processes =
        process_output ? read_compute_processes(*process_output) : std::vector<GpuComputeProcess>{};
    join_nvidia_gpus(report.gpus, read_gpu_lines(*gpu_output), processes);
  }

  // 4. The rest from the snapshot.
  report.operating_system = trimmed_text(operating_system);
  // The first processor name is the model; the thread count is the number of names read, 0 when
  // none are read.
  report.cpu_model = processors.empty() ? std::nullopt : trimmed_text(processors.front());
  report.cpu_threads = processors.size();
  report.total_memory_bytes = memory.total_bytes;
  report.available_memory_bytes = memory.available_bytes;
  report.disks.reserve(volumes.size());
  for (auto& volume : volumes) {
    // Kept byte for byte so free-space checks can match paths against it.
    report.disks.push_back(DiskReport{std::move(volume.mount_point), volume.total_bytes, volume.available_bytes});
  }
  return report;
}

HardwareReport detect_hardware() {
  return detect_hardware(platform::SystemInfoRoots{}, &platform::run_process);
}

}  // namespace tolmak::shell
