// What one gateway instance is started with: the model id it serves, its
// ports and, for a protected gateway, the shared authentication context
// through which its requests reach the API keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "config/configuration_paths.hpp"
#include "config/master_key.hpp"
#include "config/transaction_mutex.hpp"
#include "gateway/accepted_keys.hpp"
#include "gateway/gateway_error.hpp"

namespace tolmak::gateway {

inline constexpr std::uint16_t kGatewayPort = 18082;
inline constexpr std::uint16_t kUpstreamPort = 18081;
inline constexpr std::uint16_t kReservedPort = 18080;
inline constexpr std::size_t kMaxModelIdBytes = 128;
inline constexpr std::chrono::milliseconds kUpstreamTimeout{600'000};

// How the authentication reaches the key store: where the per-user master
// key that unprotects secrets is kept (shared, caching), the configuration
// transaction mutex and the clock of the last-use stamps. One value for the process.
struct GatewayKeyAccess {
  std::shared_ptr<const config::MasterKeyStore> keys;
  config::TransactionMutexSettings transaction_mutex;
  const Clock* clock = &system_clock();  // not owned; outlives every gateway
};

// The authentication context of one protected gateway, made anew for every
// start attempt and shared by its configuration copies and the running
// gateway. `lock` serialises the gateway's authentication transactions;
// `accepted` holds the keys it accepted, for its listener's busy answers.
struct GatewayAuthContext {
  GatewayAuthContext(config::ConfigurationPaths p, GatewayKeyAccess a) : paths(std::move(p)), access(std::move(a)) {}
  GatewayAuthContext(const GatewayAuthContext&) = delete;
  GatewayAuthContext& operator=(const GatewayAuthContext&) = delete;

  GuardedLock lock;
  config::ConfigurationPaths paths;
  GatewayKeyAccess access;
  AcceptedKeys accepted;
};

// A plain record; every copy shares `auth`.
struct GatewayConfig {
  std::string model_id;
  std::shared_ptr<GatewayAuthContext> auth;  // present: protected
  std::uint16_t port = kGatewayPort;
  std::uint16_t upstream_port = kUpstreamPort;
  bool allow_custom_upstream_port = false;
  // One deadline over each upstream exchange, body included; shorter only in tests.
  std::chrono::milliseconds upstream_timeout = kUpstreamTimeout;
};

// Blank after trimming white space, or longer than 128 bytes.
bool invalid_model_id(std::string_view model_id);

// {model_id, no auth, port, 18081, false}, checked in order: port 0 (PortZero),
// 18081 (PortEqualsUpstream), 18080 (ReservedPort), the model id (InvalidModelId).
std::expected<GatewayConfig, GatewayStartError> protected_gateway_config(std::string model_id, std::uint16_t port);

std::shared_ptr<GatewayAuthContext> new_gateway_auth_context(config::ConfigurationPaths paths,
                                                             GatewayKeyAccess access);

// The configuration with `auth` replaced.
GatewayConfig attach_gateway_auth(GatewayConfig config, std::shared_ptr<GatewayAuthContext> context);

}  // namespace tolmak::gateway
