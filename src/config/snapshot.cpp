/*
 * Builds the JSON answer of the configuration commands under "connections" and "apiKeys", in that
 * order. Each connection is serialised in full, and each key record passes through
 * summarize_api_key so that only its summary is written.
 */
#include "config/snapshot.hpp"

#include "config/settings_format.hpp"

namespace tolmak::config {

json::Ordered build_configuration_snapshot(const LocalConfiguration& configuration) {
  json::Ordered connections = json::Ordered::array();
  for (const ConnectionConfig& c : configuration.connections) connections.push_back(connection_to_json(c));
  json::Ordered keys = json::Ordered::array();
  for (const EncryptedApiKeyRecord& k : configuration.api_keys) keys.push_back(api_key_summary_to_json(summarize_api_key(k)));
  json::Ordered snapshot = json::Ordered::object();
  snapshot["connections"] = std::move(connections);
  snapshot["apiKeys"] = std::move(keys);
  return snapshot;
}

}  // namespace tolmak::config
