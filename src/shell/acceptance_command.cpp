/*
 * Runs the protocol acceptance check only after the machine compatibility gate passes; an
 * incompatible machine gets the fixed refusal text instead.
 */
#include "shell/acceptance_command.hpp"

#include "protocol/acceptance_runner.hpp"

namespace tolmak::shell {

std::expected<protocol::AcceptanceReport, std::string> run_existing_local_acceptance(
    const MachineCompatibilityState& compatibility, const protocol::AcceptanceRunConfig& config) {
  if (compatibility.incompatible) return std::unexpected(std::string(kIncompatibleMachineText));
  return protocol::run_protocol_acceptance(config);
}

}  // namespace tolmak::shell
