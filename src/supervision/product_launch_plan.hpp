// The plan of the product's own server: the installed runtime (its digest
// checked before it is run) and the installed or the legacy model, proven by
// the runtime inspection to be the expected build and model, two resource
// gates, and the product's fixed launch settings. Refusals are supervision
// reasons; which check failed is not recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "provisioning/inspection.hpp"
#include "provisioning/provisioning_config.hpp"
#include "supervision/launch_plan.hpp"
#include "supervision/supervision_phase.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {

inline constexpr std::string_view kExpectedRuntimeVersion = "version: 0.1.0-dev (build 10448, commit ad1de39e0)";

// What the resource gates read of the machine probe.
struct MachineResources {
  std::uint64_t available_memory_bytes = 0;
  std::vector<std::uint64_t> free_vram_bytes;  // every GPU that reports a figure, whatever its source
};

// Probes the machine afresh on each call.
using MachineResourceProbe = std::function<MachineResources()>;

// The product's launch settings with the given paths, alias and capabilities.
LaunchRequest product_launch_request(std::filesystem::path executable, std::filesystem::path model, std::string alias,
                                     provisioning::RuntimeCapabilities capabilities, std::uint16_t port);

// The identity gate on an inspection: the released digest (letter case
// aside), the exact version line, the known model, and a GPU backend.
bool passes_identity_gate(const provisioning::LocalAssetInspection& inspection, std::string_view expected_digest);

// InsufficientMemory or SafetyCheckFailed; never another reason.
std::expected<LaunchPlan, RecoveryBlockedReason> plan_known_runtime_launch(
    const provisioning::ProvisioningConfig& config, const SupervisionSettings& settings,
    const MachineResourceProbe& probe_machine);

}  // namespace tolmak::supervision
