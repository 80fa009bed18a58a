// The compatibility rule: one nvidia-smi GPU with at least 20 GiB of video
// memory and at least 16 GiB of physical memory. Pure; no failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "common/machine_compatibility.hpp"
#include "shell/hardware_report.hpp"

namespace tolmak::shell {

inline constexpr std::uint64_t kMinimumDedicatedVramBytes = std::uint64_t{20} << 30;
inline constexpr std::uint64_t kMinimumTotalMemoryBytes = std::uint64_t{16} << 30;
// Only records that nvidia-smi vouched for count.
inline constexpr std::string_view kQualifyingSourceMarker = "nvidia-smi";

MachineCompatibilityState assess_machine_compatibility(const HardwareReport& report);

// {"state":"compatible"} or {"state":"incompatible"}
json::Ordered to_json(const MachineCompatibilityState& state);

}  // namespace tolmak::shell
