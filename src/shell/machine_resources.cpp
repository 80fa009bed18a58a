/*
 * Reduces a hardware report to the launch plan's inputs: the available memory and the free video
 * memory of each GPU that has that figure.
 */
#include "shell/machine_resources.hpp"

#include "shell/hardware_probe.hpp"

namespace tolmak::shell {

supervision::MachineResources machine_resources(const HardwareReport& report) {
  supervision::MachineResources resources;
  resources.available_memory_bytes = report.available_memory_bytes;
  for (const GpuReport& gpu : report.gpus) {
    // PCI-only records have no free figure and are skipped.
    if (gpu.free_vram_bytes) resources.free_vram_bytes.push_back(*gpu.free_vram_bytes);
  }
  return resources;
}

supervision::MachineResourceProbe machine_resource_probe() {
  return [] { return machine_resources(detect_hardware()); };
}

}  // namespace tolmak::shell
