/*
 * Builds the bundles of callbacks through which supervision reaches the shell's hardware
 * detection, machine-resource probe and provisioning config. Each bundle shares ownership of the
 * config through the pointer moved into its closures, so the config lives as long as any copy of
 * the seams. The watchdog's bundle detects hardware and plans a launch anew on every call, while
 * the known-deployment bundle carries the inspection, the probe and a fixed port.
 */
#include "shell/runtime_seams.hpp"

#include "shell/hardware_probe.hpp"
#include "shell/machine_resources.hpp"
#include "supervision/product_launch_plan.hpp"

namespace tolmak::shell {

supervision::MachineGateFacts machine_gate_facts(const HardwareReport& report) {
  supervision::MachineGateFacts facts;
  facts.total_memory_bytes = report.total_memory_bytes;
  // Only each GPU's source and dedicated VRAM survive, in the report's order.
  for (const GpuReport& gpu : report.gpus) facts.gpus.push_back({gpu.source, gpu.dedicated_vram_bytes});
  return facts;
}

supervision::RuntimeWatchdogSeams runtime_watchdog_seams(std::shared_ptr<const provisioning::ProvisioningConfig> config,
                                                         supervision::SupervisionSettings settings) {
  supervision::RuntimeWatchdogSeams seams;
  seams.probe_machine = [] { return machine_gate_facts(detect_hardware()); };
  // Copied before the next statement moves `config` into the closure; reading it afterwards would
  // go through an empty pointer.
  seams.app_data_base = config->app_data_base;
  // The resource probe is made once here and then reused by every call of the closure.
  seams.plan = [config = std::move(config), settings, probe = machine_resource_probe()] {
    return supervision::plan_known_runtime_launch(*config, settings, probe);
  };
  return seams;
}

supervision::KnownDeploymentSeams known_deployment_seams(std::shared_ptr<const provisioning::ProvisioningConfig> config,
                                                         std::uint16_t port) {
  supervision::KnownDeploymentSeams seams;
  // Must also come before `config` is moved into the inspect closure on the next line.
  seams.app_data_base = config->app_data_base;
  seams.inspect = [config = std::move(config)] { return provisioning::inspect_known_local_assets(*config); };
  seams.probe_machine = machine_resource_probe();
  seams.port = port;
  return seams;
}

}  // namespace tolmak::shell
