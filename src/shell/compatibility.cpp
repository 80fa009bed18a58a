#include "shell/compatibility.hpp"

#include <algorithm>

namespace tolmak::shell {

MachineCompatibilityState assess_machine_compatibility(const HardwareReport& report) {
  // Video memory of several GPUs is never added up: one card must carry the model.
  const bool gpu_qualifies = std::any_of(report.gpus.begin(), report.gpus.end(), [](const GpuReport& gpu) {
    return gpu.source.find(kQualifyingSourceMarker) != std::string::npos && gpu.dedicated_vram_bytes &&
           *gpu.dedicated_vram_bytes >= kMinimumDedicatedVramBytes;
  });
  const bool memory_enough = report.total_memory_bytes >= kMinimumTotalMemoryBytes;
  return MachineCompatibilityState{.incompatible = !gpu_qualifies || !memory_enough};
}

json::Ordered to_json(const MachineCompatibilityState& state) {
  json::Ordered out = json::Ordered::object();
  out["state"] = state.incompatible ? "incompatible" : "compatible";
  return out;
}

}  // namespace tolmak::shell
