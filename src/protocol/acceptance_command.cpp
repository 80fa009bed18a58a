/*
 * Gates the acceptance run on machine compatibility: an incompatible machine gets the refusal text
 * before any request is sent, otherwise the runner's report is returned.
 */
#include "protocol/acceptance_command.hpp"

#include "protocol/acceptance_runner.hpp"

namespace tolmak::protocol {

std::expected<AcceptanceReport, std::string> run_existing_local_acceptance(
    const MachineCompatibilityState& compatibility, const AcceptanceRunConfig& config) {
  if (compatibility.incompatible) return std::unexpected(std::string(kIncompatibleMachineText));
  return run_protocol_acceptance(config);
}

}  // namespace tolmak::protocol
