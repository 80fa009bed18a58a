/*
 * Assembles the dispatcher's context: one hardware probe feeds the compatibility verdict, the
 * production configuration services are built around the given clipboard, and provisioning falls
 * back to production values when null.
 */
#include "shell/command_context.hpp"

#include "shell/compatibility.hpp"
#include "shell/hardware_probe.hpp"
#include "provisioning/inspection.hpp"

namespace tolmak::shell {

CommandContext create_command_context(std::shared_ptr<platform::Clipboard> clipboard,
                                      supervision::SupervisionSettings supervision,
                                      std::shared_ptr<const provisioning::ProvisioningConfig> provisioning) {
  // The hardware is probed here once for the stored verdict; the detect_hardware command gets a
  // fresh probe on each call through the lambda passed last.
  const MachineCompatibilityState compatibility = assess_machine_compatibility(detect_hardware());
  auto configuration =
      std::make_shared<const config::ConfigurationServices>(config::make_production_configuration_services(clipboard));
  if (!provisioning) {
    provisioning =
        std::make_shared<const provisioning::ProvisioningConfig>(provisioning::production_provisioning_config());
  }
  // The gateway shares the configuration's key store (and its cached master key).
  gateway::GatewayServices gateway_services = gateway::gateway_services_from(*configuration);
  // Captures the shared provisioning pointer, so the gateway checks the same assets and limits the
  // commands use; an inspection error becomes its description text.
  gateway_services.inspect_known_assets = [provisioning]() -> std::expected<gateway::KnownAssetsCheck, std::string> {
    auto inspection = provisioning::inspect_known_local_assets(*provisioning);
    if (!inspection) return std::unexpected(describe(inspection.error()));
    return gateway::KnownAssetsCheck{inspection->model.model_id, inspection->identity_matches};
  };
  return CommandContext(create_managed_states(compatibility, supervision, std::move(gateway_services)),
                        std::move(configuration), std::move(provisioning),
                        [] { return to_json(detect_hardware()); });
}

}  // namespace tolmak::shell
