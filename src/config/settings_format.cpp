#include "config/settings_format.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tolmak::config {
namespace {

json::Ordered key_record_to_json(const EncryptedApiKeyRecord& key) {
  json::Ordered out = json::Ordered::object();
  out["id"] = key.id;
  out["label"] = key.label;
  out["enabled"] = key.enabled;
  out["revokedAt"] = json::value_or_null(key.revokedAt);
  out["lastUsedAt"] = json::value_or_null(key.lastUsedAt);
  json::Ordered bytes = json::Ordered::array();
  for (std::uint8_t b : key.protectedSecret) bytes.push_back(static_cast<unsigned>(b));
  out["protectedSecret"] = std::move(bytes);
  return out;
}

// Refuses a repeated key inside the root object and inside each connection
// and key record; keys repeated inside values the reader skips are left alone.
class KnownKeyRepeatScanner {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool start_object(std::size_t) {
    Role role = Role::Other;
    if (stack_.empty()) {
      role = Role::Root;
    } else if (stack_.back().role == Role::ConnectionList) {
      role = Role::ConnectionRecord;
    } else if (stack_.back().role == Role::KeyList) {
      role = Role::KeyRecord;
    }
    stack_.push_back({role, {}, {}});
    return true;
  }
  bool start_array(std::size_t) {
    Role role = Role::Other;
    if (!stack_.empty() && stack_.back().role == Role::Root) {
      if (stack_.back().pending_key == "connections") role = Role::ConnectionList;
      if (stack_.back().pending_key == "apiKeys") role = Role::KeyList;
    }
    stack_.push_back({role, {}, {}});
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (is_known(f.role, k) && !f.keys.insert(k).second) return false;
    f.pending_key = k;
    return true;
  }

 private:
  enum class Role { Root, ConnectionList, KeyList, ConnectionRecord, KeyRecord, Other };

  // Unknown root keys make the file unreadable anyway; unknown record keys are skipped.
  static bool is_known(Role role, std::string_view key) {
    static constexpr std::string_view kConnectionKeys[] = {
        "id", "name", "compatibilityAddress", "protocol", "preset", "primaryModel",
        "normalModel", "fastModel", "subagentModel", "enabled", "apiKeyId"};
    static constexpr std::string_view kKeyRecordKeys[] = {"id", "label", "enabled", "revokedAt", "lastUsedAt",
                                                          "protectedSecret"};
    switch (role) {
      case Role::Root: return true;
      case Role::ConnectionRecord:
        return std::find(std::begin(kConnectionKeys), std::end(kConnectionKeys), key) != std::end(kConnectionKeys);
      case Role::KeyRecord:
        return std::find(std::begin(kKeyRecordKeys), std::end(kKeyRecordKeys), key) != std::end(kKeyRecordKeys);
      default: return false;
    }
  }
  struct Frame {
    Role role;
    std::string pending_key;
    std::set<std::string, std::less<>> keys;
  };

  bool value() { return true; }
  bool end() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

bool has_repeated_known_key(std::string_view text) {
  KnownKeyRepeatScanner scanner;
  try {
    return !json::Value::sax_parse(text.begin(), text.end(), &scanner, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    return true;
  }
}

// Field readers: nullopt means the file is unreadable.
std::optional<std::string> read_text(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> read_bool(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Absent and null both read as nothing; any other non-string is unreadable.
std::optional<std::optional<std::string>> read_optional_text(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

std::optional<std::uint64_t> read_unsigned(const json::Value& v, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

std::optional<ConnectionConfig> read_connection(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  ConnectionConfig c;
  auto id = read_text(v, "id");
  auto name = read_text(v, "name");
  auto address = read_text(v, "compatibilityAddress");
  auto protocol = read_text(v, "protocol");
  auto preset = read_text(v, "preset");
  auto primary = read_text(v, "primaryModel");
  auto normal = read_text(v, "normalModel");
  auto fast = read_text(v, "fastModel");
  auto subagent = read_text(v, "subagentModel");
  auto enabled = read_bool(v, "enabled");
  auto api_key_id = read_optional_text(v, "apiKeyId");
  if (!id || !name || !address || !protocol || !preset || !primary || !normal || !fast || !subagent || !enabled ||
      !api_key_id) {
    return std::nullopt;
  }
  auto protocol_value = connection_protocol_from_name(*protocol);
  auto preset_value = client_preset_from_name(*preset);
  if (!protocol_value || !preset_value) return std::nullopt;
  c.id = std::move(*id);
  c.name = std::move(*name);
  c.compatibilityAddress = std::move(*address);
  c.protocol = *protocol_value;
  c.preset = *preset_value;
  c.primaryModel = std::move(*primary);
  c.normalModel = std::move(*normal);
  c.fastModel = std::move(*fast);
  c.subagentModel = std::move(*subagent);
  c.enabled = *enabled;
  c.apiKeyId = std::move(*api_key_id);
  return c;
}

std::optional<EncryptedApiKeyRecord> read_key_record(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = read_text(v, "id");
  auto label = read_text(v, "label");
  auto enabled = read_bool(v, "enabled");
  auto revoked = read_optional_text(v, "revokedAt");
  auto last_used = read_optional_text(v, "lastUsedAt");
  const json::Value* secret = json::find(v, "protectedSecret");
  if (!id || !label || !enabled || !revoked || !last_used || secret == nullptr || !secret->is_array()) {
    return std::nullopt;
  }
  EncryptedApiKeyRecord key;
  key.protectedSecret.reserve(secret->size());
  for (const json::Value& element : *secret) {
    auto byte = read_unsigned(element, 255);
    if (!byte) return std::nullopt;
    key.protectedSecret.push_back(static_cast<std::uint8_t>(*byte));
  }
  key.id = std::move(*id);
  key.label = std::move(*label);
  key.enabled = *enabled;
  key.revokedAt = std::move(*revoked);
  key.lastUsedAt = std::move(*last_used);
  return key;
}

}  // namespace

std::expected<std::string, SerializationFailure> serialize_wire(const Wire& wire) {
  try {
    json::Ordered root = json::Ordered::object();
    root["schemaVersion"] = wire.schemaVersion;
    root["productIdentifier"] = wire.productIdentifier;
    json::Ordered connections = json::Ordered::array();
    for (const ConnectionConfig& c : wire.connections) connections.push_back(connection_to_json(c));
    root["connections"] = std::move(connections);
    json::Ordered keys = json::Ordered::array();
    for (const EncryptedApiKeyRecord& k : wire.apiKeys) keys.push_back(key_record_to_json(k));
    root["apiKeys"] = std::move(keys);
    return json::dump_pretty(root);
  } catch (...) {
    return std::unexpected(SerializationFailure{});
  }
}

std::expected<Wire, WireUnreadable> parse_wire(std::string_view text) {
  // Files this system writes never repeat a key: one strict parse does. Only
  // a text that repeats a key somewhere pays a second look, which refuses
  // repeats of the keys the reader uses and lets the others through.
  auto parsed = json::parse(text, {.reject_duplicate_keys = true});
  if (!parsed && parsed.error() == json::ParseError::DuplicateKey) {
    if (has_repeated_known_key(text)) return std::unexpected(WireUnreadable{});
    parsed = json::parse(text);
  }
  if (!parsed) return std::unexpected(WireUnreadable{});
  const json::Value& root = *parsed;
  if (!root.is_object()) return std::unexpected(WireUnreadable{});
  for (const auto& item : root.items()) {
    const std::string& k = item.key();
    if (k != "schemaVersion" && k != "productIdentifier" && k != "connections" && k != "apiKeys") {
      return std::unexpected(WireUnreadable{});
    }
  }
  const json::Value* version = json::find(root, "schemaVersion");
  const json::Value* connections = json::find(root, "connections");
  const json::Value* keys = json::find(root, "apiKeys");
  auto product = read_text(root, "productIdentifier");
  if (version == nullptr || connections == nullptr || keys == nullptr || !product || !connections->is_array() ||
      !keys->is_array()) {
    return std::unexpected(WireUnreadable{});
  }
  auto version_value = read_unsigned(*version, std::numeric_limits<std::uint32_t>::max());
  if (!version_value) return std::unexpected(WireUnreadable{});

  Wire wire;
  wire.schemaVersion = static_cast<std::uint32_t>(*version_value);
  wire.productIdentifier = std::move(*product);
  wire.connections.reserve(connections->size());
  for (const json::Value& element : *connections) {
    auto c = read_connection(element);
    if (!c) return std::unexpected(WireUnreadable{});
    wire.connections.push_back(std::move(*c));
  }
  wire.apiKeys.reserve(keys->size());
  for (const json::Value& element : *keys) {
    auto k = read_key_record(element);
    if (!k) return std::unexpected(WireUnreadable{});
    wire.apiKeys.push_back(std::move(*k));
  }
  return wire;
}

json::Ordered connection_to_json(const ConnectionConfig& c) {
  json::Ordered out = json::Ordered::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["compatibilityAddress"] = c.compatibilityAddress;
  out["protocol"] = std::string(connection_protocol_name(c.protocol));
  out["preset"] = std::string(client_preset_name(c.preset));
  out["primaryModel"] = c.primaryModel;
  out["normalModel"] = c.normalModel;
  out["fastModel"] = c.fastModel;
  out["subagentModel"] = c.subagentModel;
  out["enabled"] = c.enabled;
  out["apiKeyId"] = json::value_or_null(c.apiKeyId);
  return out;
}

json::Ordered api_key_summary_to_json(const ApiKeySummary& s) {
  json::Ordered out = json::Ordered::object();
  out["id"] = s.id;
  out["label"] = s.label;
  out["enabled"] = s.enabled;
  out["revokedAt"] = json::value_or_null(s.revokedAt);
  out["lastUsedAt"] = json::value_or_null(s.lastUsedAt);
  return out;
}

}  // namespace tolmak::config
