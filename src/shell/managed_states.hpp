// The five managed states, created once at start-up in registration order and
// shared by reference with commands and background threads for the life of
// the process. A null pointer means "not registered".
#pragma once

#include <memory>

#include "common/machine_compatibility.hpp"
#include "config/configuration_state.hpp"
#include "gateway/gateway_state.hpp"
#include "provisioning/setup_state.hpp"
#include "supervision/supervision_phase.hpp"

namespace tolmak::shell {

struct ManagedStates {
  std::shared_ptr<config::ConfigurationRuntimeState> configuration;
  std::shared_ptr<gateway::GatewayRuntimeState> gateway;
  std::shared_ptr<supervision::LocalRuntimeSupervisor> supervisor;
  std::shared_ptr<const MachineCompatibilityState> compatibility;
  std::shared_ptr<provisioning::SetupRuntimeState> setup;
};

// All five, with their initial values, in the order start-up registers them.
// `supervision` is fixed for the life of the supervisor (production defaults
// unless a test driver says otherwise); `gateway_services` is what the gateway
// commands and watchdog start gateways with.
ManagedStates create_managed_states(MachineCompatibilityState compatibility,
                                    supervision::SupervisionSettings supervision = {},
                                    gateway::GatewayServices gateway_services = {});

}  // namespace tolmak::shell
