/*
 * Maps the enumerations to and from their names by position. Enumerator i corresponds to entry i
 * of its name array, so the enum and the array must keep the same order and count.
 * summarize_api_key copies every key field except the protected secret.
 */
#include "config/settings_records.hpp"

#include <cstddef>

namespace tolmak::config {

std::string_view connection_protocol_name(ConnectionProtocol protocol) {
  return kConnectionProtocolNames[static_cast<std::size_t>(protocol)];
}

std::string_view client_preset_name(ClientPreset preset) {
  return kClientPresetNames[static_cast<std::size_t>(preset)];
}

// A linear scan over the names. For example, "anthropic_messages" matches index 1, which gives
// AnthropicMessages.
std::optional<ConnectionProtocol> connection_protocol_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kConnectionProtocolNames.size(); ++i) {
    if (kConnectionProtocolNames[i] == name) return static_cast<ConnectionProtocol>(i);
  }
  return std::nullopt;
}

std::optional<ClientPreset> client_preset_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kClientPresetNames.size(); ++i) {
    if (kClientPresetNames[i] == name) return static_cast<ClientPreset>(i);
  }
  return std::nullopt;
}

ApiKeySummary summarize_api_key(const EncryptedApiKeyRecord& record) {
  return ApiKeySummary{record.id, record.label, record.enabled, record.revokedAt, record.lastUsedAt};
}

}  // namespace tolmak::config
