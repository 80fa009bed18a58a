// A gateway for benches, protected or open, in front of a given runtime
// port: a master key fixed in memory (no keyring), API keys saved under a
// data directory of the bench's own, and the gateway on a free port.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "config/master_key.hpp"
#include "config/secret_protection.hpp"
#include "config/settings_store.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/running_gateway.hpp"
#include "net/http_server.hpp"

namespace tolmak::bench {

class FixedStore final : public config::MasterKeyStore {
 public:
  std::expected<std::optional<SecureBuffer>, int> fetch() const override {
    SecureBuffer key(config::kMasterKeyBytes);
    std::fill(key.data(), key.data() + key.size(), 0x5a);
    return std::optional<SecureBuffer>(std::move(key));
  }
  std::expected<SecureBuffer, int> create() const override { return std::unexpected(EPERM); }
};

struct Store {
  std::filesystem::path root;
  config::ConfigurationPaths paths;
  std::string first_secret;
};

inline std::uint16_t free_port() {
  auto probe = net::HttpServer::bind(0);
  return probe ? (*probe)->port() : 0;
}

// `keys` enabled keys saved under `base`; the caller removes `root`.
inline Store make_store(const std::filesystem::path& base, int keys, const config::MasterKeyStore& store) {
  Store s;
  s.root = base / ("tolmak-gateway-bench-" + std::to_string(::getpid()) + "-" + std::to_string(keys));
  std::filesystem::remove_all(s.root);
  s.paths = *config::configuration_paths_from_data_dir(s.root / "TolmakLocalGateway");
  std::filesystem::create_directories(s.paths.config_directory);
  const config::MasterKey master = config::master_key_for_unprotect(store);
  config::LocalConfiguration configuration;
  for (int i = 0; i < keys; ++i) {
    const std::string secret = "vzk_bench_secret_" + std::to_string(i) + "_0123456789abcdefghijklmnop";
    if (i == keys - 1) s.first_secret = secret;  // the last one costs the most to find
    config::EncryptedApiKeyRecord record;
    record.id = "key-" + std::to_string(i);
    record.label = "Key " + std::to_string(i);
    record.enabled = true;
    record.protectedSecret = *config::dpapi_protect(
        master, std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()));
    configuration.api_keys.push_back(std::move(record));
  }
  (void)config::save_configuration(s.paths, configuration);
  return s;
}

// Protected by `store`'s keys, or open when it is null; null when it did not start.
inline std::unique_ptr<gateway::RunningGateway> start_bench_gateway(std::uint16_t upstream, const Store* store,
                                                                    std::shared_ptr<const config::MasterKeyStore> keys,
                                                                    const std::string& lock) {
  gateway::GatewayConfig config;
  config.model_id = "tolmak3.8-27b";
  config.port = free_port();
  config.upstream_port = upstream;
  config.allow_custom_upstream_port = true;
  if (store != nullptr) {
    gateway::GatewayKeyAccess access;
    access.keys = std::move(keys);
    access.transaction_mutex.name = lock;
    config.auth = gateway::new_gateway_auth_context(store->paths, access);
  }
  auto started = gateway::start_gateway(config);
  if (!started) return nullptr;
  return std::move(*started);
}

}  // namespace tolmak::bench
