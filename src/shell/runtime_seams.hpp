// What runtime supervision asks of the shell: the machine probe's figures and
// the product's launch plan for the watchdog, and the inspection and machine
// probe of the two known-deployment commands.
#pragma once

#include <memory>

#include "provisioning/provisioning_config.hpp"
#include "shell/hardware_report.hpp"
#include "supervision/known_external_service.hpp"
#include "supervision/runtime_watchdog.hpp"

namespace tolmak::shell {

supervision::MachineGateFacts machine_gate_facts(const HardwareReport& report);

// Each probe and plan runs afresh on every call.
supervision::RuntimeWatchdogSeams runtime_watchdog_seams(std::shared_ptr<const provisioning::ProvisioningConfig> config,
                                                         supervision::SupervisionSettings settings);
supervision::KnownDeploymentSeams known_deployment_seams(std::shared_ptr<const provisioning::ProvisioningConfig> config,
                                                         std::uint16_t port);

}  // namespace tolmak::shell
