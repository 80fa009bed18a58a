/*
 * Creates all five managed states, none null, with fresh runtime values; the compatibility verdict
 * is copied behind a pointer to const, so it cannot change afterwards.
 */
#include "shell/managed_states.hpp"

namespace tolmak::shell {

ManagedStates create_managed_states(MachineCompatibilityState compatibility,
                                    supervision::SupervisionSettings supervision,
                                    gateway::GatewayServices gateway_services) {
  ManagedStates states;
  states.configuration = std::make_shared<config::ConfigurationRuntimeState>();
  states.gateway = std::make_shared<gateway::GatewayRuntimeState>(std::move(gateway_services));
  // The supervisor keeps the settings given here for its whole life.
  states.supervisor = std::make_shared<supervision::LocalRuntimeSupervisor>(supervision);
  states.compatibility = std::make_shared<const MachineCompatibilityState>(compatibility);
  states.setup = std::make_shared<provisioning::SetupRuntimeState>();
  return states;
}

}  // namespace tolmak::shell
