/*
 * Turns the report structs into ordered JSON objects with camelCase keys, in the order they are
 * assigned here. Optional fields are written as null through value_or_null, and vectors through
 * array_of, which calls the matching to_json overload for each element.
 */
#include "shell/hardware_report.hpp"

namespace tolmak::shell {
namespace {

template <typename T>
json::Ordered array_of(const std::vector<T>& items) {
  // An empty vector is written as [] rather than null.
  json::Ordered array = json::Ordered::array();
  // to_json is found at instantiation by argument-dependent lookup, since the element types live
  // in tolmak::shell.
  for (const auto& item : items) array.push_back(to_json(item));
  return array;
}

}  // namespace

json::Ordered to_json(const GpuComputeProcess& process) {
  json::Ordered out = json::Ordered::object();
  out["pid"] = process.pid;
  out["processName"] = process.process_name;
  out["usedVramBytes"] = process.used_vram_bytes;
  return out;
}

json::Ordered to_json(const GpuReport& gpu) {
  json::Ordered out = json::Ordered::object();
  out["name"] = gpu.name;
  // Each absent figure becomes null rather than being left out, so every GPU object has the same
  // keys.
  out["driverVersion"] = json::value_or_null(gpu.driver_version);
  out["dedicatedVramBytes"] = json::value_or_null(gpu.dedicated_vram_bytes);
  out["usedVramBytes"] = json::value_or_null(gpu.used_vram_bytes);
  out["freeVramBytes"] = json::value_or_null(gpu.free_vram_bytes);
  out["source"] = gpu.source;
  out["activeComputeProcesses"] = array_of(gpu.active_compute_processes);
  return out;
}

json::Ordered to_json(const DiskReport& disk) {
  json::Ordered out = json::Ordered::object();
  out["mountPoint"] = disk.mount_point;
  out["totalBytes"] = disk.total_bytes;
  out["availableBytes"] = disk.available_bytes;
  return out;
}

json::Ordered to_json(const HardwareReport& report) {
  json::Ordered out = json::Ordered::object();
  out["operatingSystem"] = json::value_or_null(report.operating_system);
  out["cpuModel"] = json::value_or_null(report.cpu_model);
  out["cpuThreads"] = report.cpu_threads;
  out["totalMemoryBytes"] = report.total_memory_bytes;
  out["availableMemoryBytes"] = report.available_memory_bytes;
  out["disks"] = array_of(report.disks);
  out["gpus"] = array_of(report.gpus);
  return out;
}

}  // namespace tolmak::shell
