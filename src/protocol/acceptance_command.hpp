// The acceptance command's body: refuses on an incompatible machine before
// anything is sent, otherwise runs the five checks against the local server.
#pragma once

#include <expected>
#include <string>

#include "common/machine_compatibility.hpp"
#include "protocol/acceptance_report.hpp"
#include "protocol/local_api.hpp"

namespace tolmak::protocol {

// The report, or kIncompatibleMachineText. `config` defaults to the local
// runtime on 127.0.0.1:18081 with a 120 s time-out per exchange.
std::expected<AcceptanceReport, std::string> run_existing_local_acceptance(
    const MachineCompatibilityState& compatibility, const AcceptanceRunConfig& config = {});

}  // namespace tolmak::protocol
