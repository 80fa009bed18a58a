/*
 * Builds an in-process gateway for tests, backed by a configuration directory inside a temporary
 * folder and a fake key store. add_key writes protected key records into the saved configuration.
 * start binds the gateway, guarded by an auth context built from key_access when asked. call sends
 * one exchange to the gateway, and last_used reads back what was saved for a key. The manual
 * clock, the lock name and the mutex wait reach the gateway only through key_access.
 */
#include "gateway/support/gateway_fixture.hpp"

#include <filesystem>

#include "config/master_key.hpp"
#include "config/secret_protection.hpp"
#include "config/settings_store.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::gateway::testing {

// A port found free can be taken by another process before the gateway binds it, which is why
// start retries.
std::uint16_t free_port() { return tolmak::testing::ScriptedHttpServer::unused_port(); }

// The unique lock name keeps fixtures running side by side from sharing one transaction mutex.
GatewayFixture::GatewayFixture()
    : paths_(*config::configuration_paths_from_data_dir(dir_.path() / "TolmakLocalGateway")),
      keys_(std::make_shared<config::testing::FakeKeyStore>()),
      lock_name_(config::testing::unique_lock_name()) {
  // The directory must exist before add_key, or the gateway, reads or saves the configuration.
  std::filesystem::create_directories(paths_.config_directory);
  // A fixed wall time makes every timestamp the gateway derives from the clock the same on each
  // run.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'432'109'876)));
}

// Stops the gateway in the destructor body, before any member is destroyed, since the access it
// was given points at clock_ and shares keys_.
GatewayFixture::~GatewayFixture() { gateway_.reset(); }

std::string GatewayFixture::add_key(std::string_view secret, bool enabled, bool revoked) {
  auto configuration = config::read_configuration(paths_);
  EXPECT_TRUE(configuration.has_value());
  // Ids count from 1 for each fixture: key-1, key-2 and so on.
  const std::string id = "key-" + std::to_string(++key_count_);
  // The secret is protected with the master key derived from the same fake store the gateway is
  // given, so the gateway can unprotect it.
  const config::MasterKey master_key = config::master_key_for_unprotect(*keys_);
  auto protected_secret = config::dpapi_protect(
      master_key, std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()));
  EXPECT_TRUE(protected_secret.has_value());
  auto record = config::testing::make_key_record(id, "label " + id, *protected_secret);
  // A revoked key is always saved disabled: enabled=true with revoked=true gives enabled=false.
  record.enabled = enabled && !revoked;
  if (revoked) record.revokedAt = "1700000000";
  configuration->api_keys.push_back(std::move(record));
  // Saving to disk is what lets a gateway that reads the configuration see the new record.
  EXPECT_TRUE(config::save_configuration(paths_, *configuration).has_value());
  return id;
}

GatewayKeyAccess GatewayFixture::key_access() const {
  GatewayKeyAccess access;
  access.keys = keys_;
  access.transaction_mutex.name = lock_name_;
  access.transaction_mutex.wait = mutex_wait_;
  access.clock = &clock_;
  return access;
}

void GatewayFixture::start(std::uint16_t upstream_port, bool protect, GatewayServerOptions options) {
  GatewayConfig config;
  config.model_id = "tolmak3.8-27b";
  config.upstream_port = upstream_port;
  // Lets the gateway relay to whatever port the test's scripted upstream was given.
  config.allow_custom_upstream_port = true;
  config.upstream_timeout = upstream_timeout_;
  // Without protect, no auth context is set, so the gateway is started unguarded.
  if (protect) config.auth = new_gateway_auth_context(paths_, key_access());
  // Five attempts, each on a fresh port, cover the race described at free_port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    config.port = free_port();
    auto started = start_gateway(config, options);
    if (started) {
      gateway_ = std::move(*started);
      port_ = config.port;
      return;
    }
  }
  // FAIL returns from start only; port_ is left at 0.
  FAIL() << "could not start the gateway";
}

std::expected<net::HttpResponse, net::HttpError> GatewayFixture::call(std::string method, std::string target,
                                                                       Headers headers, std::string body,
                                                                       std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.port = port_;
  request.target = std::move(target);
  request.headers = std::move(headers);
  request.body = std::move(body);
  net::ExchangeOptions options;
  options.timeout = timeout;
  // A 64 MiB cap keeps large relayed bodies from being refused by the client itself.
  options.max_body_bytes = 64 * 1024 * 1024;
  return net::exchange(request, options);
}

// Gives nullopt both when the configuration cannot be read and when no key has this id.
std::optional<std::string> GatewayFixture::last_used(std::string_view id) const {
  auto configuration = config::read_configuration(paths_);
  if (!configuration) return std::nullopt;
  for (const auto& key : configuration->api_keys)
    if (key.id == id) return key.lastUsedAt;
  return std::nullopt;
}

}  // namespace tolmak::gateway::testing
