// What the runtime's launch plan reads of the machine probe: the available
// memory and each GPU's free video memory, whatever the record's source.
#pragma once

#include "shell/hardware_report.hpp"
#include "supervision/product_launch_plan.hpp"

namespace tolmak::shell {

supervision::MachineResources machine_resources(const HardwareReport& report);

// Probes the machine afresh on each call.
supervision::MachineResourceProbe machine_resource_probe();

}  // namespace tolmak::shell
