// The last checks before llama-server starts: the plan's port can be bound
// on 127.0.0.1, and the very executable about to start names every option
// of the plan in its help text. Both leave no socket, file or child behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "provisioning/provisioning_config.hpp"
#include "supervision/launch_plan.hpp"
#include "supervision/managed_runtime_error.hpp"

namespace tolmak::supervision {

inline constexpr std::chrono::milliseconds kCapabilityProbeTimeout{30'000};

// The limit of each run: the provisioning's limit of runtime queries, at most 30 s.
std::chrono::milliseconds capability_probe_limit(const provisioning::ProvisioningConfig& config);

inline constexpr std::string_view kVersionFailedText = "llama-server --version returned a non-zero status";
inline constexpr std::string_view kHelpFailedText = "llama-server --help returned a non-zero status";
inline constexpr std::string_view kOptionMissingText = "llama-server --help did not confirm a required launch option";

// Runs `--version` (exit status only) and then `--help` (standard output
// only); each run is bounded by `time_limit` and 4 MiB of output per stream,
// its process group killed when either is passed. RuntimeProbeFailed on any failure.
std::expected<void, ManagedRuntimeError> probe_runtime_capabilities(
    const LaunchPlan& plan, std::chrono::milliseconds time_limit = kCapabilityProbeTimeout);

// PortOccupied (process id 0) when 127.0.0.1:port is in use, PortCheckFailed
// on any other bind failure.
std::expected<void, ManagedRuntimeError> check_port_free(std::uint16_t port);

}  // namespace tolmak::supervision
