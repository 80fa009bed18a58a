/*
 * Builds gateway configurations. protected_gateway_config validates the port and model id and
 * returns a record without authentication; attach_gateway_auth then makes it protected by setting
 * a new shared context.
 */
#include "gateway/gateway_config.hpp"

#include "common/text.hpp"

namespace tolmak::gateway {

bool invalid_model_id(std::string_view model_id) {
  return model_id.size() > kMaxModelIdBytes || text::is_blank(model_id);
}

// Ports are checked before the model id, so port 18081 with a blank id reports PortEqualsUpstream.
std::expected<GatewayConfig, GatewayStartError> protected_gateway_config(std::string model_id, std::uint16_t port) {
  if (port == 0) return std::unexpected(GatewayStartError::PortZero);
  if (port == kUpstreamPort) return std::unexpected(GatewayStartError::PortEqualsUpstream);
  if (port == kReservedPort) return std::unexpected(GatewayStartError::ReservedPort);
  if (invalid_model_id(model_id)) return std::unexpected(GatewayStartError::InvalidModelId);
  GatewayConfig config;
  config.model_id = std::move(model_id);
  config.port = port;
  return config;
}

std::shared_ptr<GatewayAuthContext> new_gateway_auth_context(config::ConfigurationPaths paths,
                                                             GatewayKeyAccess access) {
  return std::make_shared<GatewayAuthContext>(std::move(paths), std::move(access));
}

GatewayConfig attach_gateway_auth(GatewayConfig config, std::shared_ptr<GatewayAuthContext> context) {
  config.auth = std::move(context);
  return config;
}

}  // namespace tolmak::gateway
