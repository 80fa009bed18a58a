// The records of the settings file and of the configuration commands' results.
// Plain values: callers own every copy. Field names follow the file's keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmak::config {

enum class ConnectionProtocol { OpenAiChatCompletions, AnthropicMessages, OpenAiResponses };
enum class ClientPreset { OstrelCode, ClaudeCode, OpenAiCompatible, Custom };

// Variant names in declared order (the dispatcher's "one of" texts use them).
inline constexpr std::array<std::string_view, 3> kConnectionProtocolNames = {
    "open_ai_chat_completions", "anthropic_messages", "open_ai_responses"};
inline constexpr std::array<std::string_view, 4> kClientPresetNames = {
    "ostrel_code", "claude_code", "open_ai_compatible", "custom"};

std::string_view connection_protocol_name(ConnectionProtocol protocol);
std::string_view client_preset_name(ClientPreset preset);
// Exact, case-sensitive lookups; nullopt for any other text.
std::optional<ConnectionProtocol> connection_protocol_from_name(std::string_view name);
std::optional<ClientPreset> client_preset_from_name(std::string_view name);

// One saved client connection (also the `connection` argument of save_local_connection).
struct ConnectionConfig {
  std::string id;
  std::string name;
  std::string compatibilityAddress;
  ConnectionProtocol protocol = ConnectionProtocol::OpenAiChatCompletions;
  ClientPreset preset = ClientPreset::Custom;
  std::string primaryModel;
  std::string normalModel;
  std::string fastModel;
  std::string subagentModel;
  bool enabled = false;
  std::optional<std::string> apiKeyId;  // nullopt: the connection uses no key

  bool operator==(const ConnectionConfig&) const = default;
};

// One API key; the secret is held only in its protected form.
struct EncryptedApiKeyRecord {
  std::string id;
  std::string label;
  bool enabled = false;
  std::optional<std::string> revokedAt;   // decimal Unix seconds once revoked
  std::optional<std::string> lastUsedAt;  // decimal Unix milliseconds of the last authentication
  std::vector<std::uint8_t> protectedSecret;

  bool usable() const { return enabled && !revokedAt.has_value(); }
  bool operator==(const EncryptedApiKeyRecord&) const = default;
};

// The interface's view of a key record; never holds the secret in any form.
struct ApiKeySummary {
  std::string id;
  std::string label;
  bool enabled = false;
  std::optional<std::string> revokedAt;
  std::optional<std::string> lastUsedAt;

  bool operator==(const ApiKeySummary&) const = default;
};

// The root object of settings.v1.json.
struct Wire {
  std::uint32_t schemaVersion = 0;
  std::string productIdentifier;
  std::vector<ConnectionConfig> connections;
  std::vector<EncryptedApiKeyRecord> apiKeys;
};

// The validated settings in memory, both lists in file order.
struct LocalConfiguration {
  std::vector<ConnectionConfig> connections;
  std::vector<EncryptedApiKeyRecord> api_keys;

  bool operator==(const LocalConfiguration&) const = default;
};

ApiKeySummary summarize_api_key(const EncryptedApiKeyRecord& record);

// The first record of `records` (connections or keys) whose id equals `id`
// byte for byte, or nullptr. A hand-edited file may repeat an id; every
// operation acts on the first record with it.
template <typename Records>
auto* first_with_id(Records& records, std::string_view id) {
  decltype(&*records.begin()) found = nullptr;
  for (auto& record : records) {
    if (record.id == id) {
      found = &record;
      break;
    }
  }
  return found;
}

}  // namespace tolmak::config
