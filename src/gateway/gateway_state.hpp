// GatewayRuntimeState: holds the running gateway, if any, under a lock, and
// what starting a gateway needs from outside. Created once at start-up with
// no gateway; shared by reference between the gateway commands and the
// gateway watchdog for the life of the process.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/guarded.hpp"
#include "config/services.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/running_gateway.hpp"

namespace tolmak::gateway {

// What the external start needs of the known local assets: the model id
// they serve and whether they match the known deployment.
struct KnownAssetsCheck {
  std::string model_id;
  bool identity_matches = false;
};
// Fails when the assets cannot be inspected safely.
using KnownAssetsInspector = std::function<std::expected<KnownAssetsCheck, std::string>()>;

struct GatewayServices {
  config::PathsResolver resolve_paths;
  GatewayKeyAccess key_access;
  KnownAssetsInspector inspect_known_assets;  // empty: the inspection is not available
  std::uint16_t port = kGatewayPort;
  std::uint16_t upstream_port = kUpstreamPort;
  GatewayServerOptions server;
};

// The services of the configuration commands, shared (the same cached master key).
GatewayServices gateway_services_from(const config::ConfigurationServices& configuration);

struct GatewayRuntimeState {
  explicit GatewayRuntimeState(GatewayServices s = {}) : services(std::move(s)) {}
  GatewayRuntimeState(const GatewayRuntimeState&) = delete;
  GatewayRuntimeState& operator=(const GatewayRuntimeState&) = delete;

  const GatewayServices services;
  Guarded<std::unique_ptr<RunningGateway>> running;
};

}  // namespace tolmak::gateway
