// An in-process gateway on an ephemeral port over a private key store, for
// the request-road, listener and command tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "config/configuration_paths.hpp"
#include "config/support/config_fixture.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/running_gateway.hpp"
#include "net/http_client.hpp"

namespace tolmak::gateway::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kModelsBody = R"({"object":"list","data":[{"id":"tolmak3.8-27b","object":"model"}]})";

class GatewayFixture : public ::testing::Test {
 protected:
  GatewayFixture();
  ~GatewayFixture() override;

  // A key record with this secret (enabled, or disabled, or revoked); returns its id.
  std::string add_key(std::string_view secret, bool enabled = true, bool revoked = false);
  // Starts the gateway (protected unless told otherwise) relaying to `upstream_port`.
  void start(std::uint16_t upstream_port, bool protect = true, GatewayServerOptions options = {});
  GatewayKeyAccess key_access() const;

  // One exchange with the gateway; the answer or a failure.
  std::expected<net::HttpResponse, net::HttpError> call(std::string method, std::string target, Headers headers = {},
                                                         std::string body = {},
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // lastUsedAt of the key, as saved.
  std::optional<std::string> last_used(std::string_view id) const;

  config::testing::TempDir dir_;
  config::ConfigurationPaths paths_;
  std::shared_ptr<config::testing::FakeKeyStore> keys_;
  ManualClock clock_;
  std::string lock_name_;
  std::chrono::milliseconds mutex_wait_{10'000};
  std::chrono::milliseconds upstream_timeout_ = kUpstreamTimeout;
  std::unique_ptr<RunningGateway> gateway_;
  std::uint16_t port_ = 0;
  int key_count_ = 0;
};

// A loopback port nothing listens on.
std::uint16_t free_port();

}  // namespace tolmak::gateway::testing
