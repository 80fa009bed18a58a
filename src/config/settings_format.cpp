/*
 * Converts the settings records to and from JSON. Writing builds ordered objects key by key in
 * declared order. Reading goes through field tables: each table pairs a key with a member pointer
 * and a reader. The tables are built once as namespace-scope constants, and the root reader
 * refuses unknown root keys and repeated known keys. The connection table exists in two variants
 * that differ only in how enumerations may be written.
 */
#include "config/settings_format.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "common/json_record.hpp"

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
  // Each byte becomes a JSON number, so {0x0c, 0xff} is written as [12, 255]. The reader reads it
  // back element by element with read_u8.
  for (std::uint8_t b : key.protectedSecret) bytes.push_back(static_cast<unsigned>(b));
  out["protectedSecret"] = std::move(bytes);
  return out;
}

// Reading: records are objects only; any value the reader does not accept
// makes the file unreadable.

// `names` lists the enumerators of Enum in declared order.
template <typename Enum, std::size_t N>
auto enumeration(const std::array<std::string_view, N>& names, EnumerationForms forms) {
  // The two forms differ in the description text and in the flag given to json::Variants. The
  // names come from the caller, in the enumerators' order.
  const json::Variants variants = forms == EnumerationForms::NameOrUnitObject
                                      ? json::Variants{names, "string or map", true}
                                      : json::Variants{names, "a string", false};
  // variants is captured by value, so the returned reader stays valid after this function returns.
  return [variants](const json::Value& v) { return json::read_enumerator<Enum>(v, variants); };
}

using C = ConnectionConfig;
// Eleven entries, one per ConnectionConfig member in declared order. apiKeyId is the only one read
// as nullable, so null is accepted for it alone.
std::array<json::Field<C>, 11> make_connection_fields(EnumerationForms forms) {
  return {
      json::field("id", &C::id, json::read_text),
      json::field("name", &C::name, json::read_text),
      json::field("compatibilityAddress", &C::compatibilityAddress, json::read_text),
      json::field("protocol", &C::protocol, enumeration<ConnectionProtocol>(kConnectionProtocolNames, forms)),
      json::field("preset", &C::preset, enumeration<ClientPreset>(kClientPresetNames, forms)),
      json::field("primaryModel", &C::primaryModel, json::read_text),
      json::field("normalModel", &C::normalModel, json::read_text),
      json::field("fastModel", &C::fastModel, json::read_text),
      json::field("subagentModel", &C::subagentModel, json::read_text),
      json::field("enabled", &C::enabled, json::read_boolean),
      json::nullable_field("apiKeyId", &C::apiKeyId, json::read_text),
  };
}

// Built once at startup. connection_fields hands out spans over these two arrays, which live for
// the whole program.
const std::array<json::Field<C>, 11> kConnectionFields = make_connection_fields(EnumerationForms::Name);
const std::array<json::Field<C>, 11> kArgumentConnectionFields =
    make_connection_fields(EnumerationForms::NameOrUnitObject);

using K = EncryptedApiKeyRecord;
const json::Field<K> kKeyRecordFields[] = {
    json::field("id", &K::id, json::read_text),
    json::field("label", &K::label, json::read_text),
    json::field("enabled", &K::enabled, json::read_boolean),
    json::nullable_field("revokedAt", &K::revokedAt, json::read_text),
    json::nullable_field("lastUsedAt", &K::lastUsedAt, json::read_text),
    json::field("protectedSecret", &K::protectedSecret,
                [](const json::Value& v) { return json::read_sequence<std::uint8_t>(v, json::read_u8); }),
};

const json::RecordShape kConnectionShape{.name = "ConnectionConfig", .array_form = false};
const json::RecordShape kKeyRecordShape{.name = "EncryptedApiKeyRecord", .array_form = false};

// Exactly four root keys. Because parse_wire passes UnknownKeys::Refuse, any other root key makes
// the whole text unreadable.
const json::Field<Wire> kWireFields[] = {
    json::field("schemaVersion", &Wire::schemaVersion, json::read_u32),
    json::field("productIdentifier", &Wire::productIdentifier, json::read_text),
    json::field("connections", &Wire::connections,
                [](const json::Value& v) {
                  // Each element must be an object that the connection table reads completely, or
                  // the sequence and so the whole file fails.
                  return json::read_sequence<C>(
                      v, [](const json::Value& e) { return json::read_record<C>(e, kConnectionShape, kConnectionFields); });
                }),
    json::field("apiKeys", &Wire::apiKeys,
                [](const json::Value& v) {
                  return json::read_sequence<K>(
                      v, [](const json::Value& e) { return json::read_record<K>(e, kKeyRecordShape, kKeyRecordFields); });
                }),
};

// Any key repeated at the root, and a known key repeated in a connection or
// key record; repeats inside values the reader skips are left alone (the
// later value wins).
bool repeats_a_known_key(std::span<const json::PathStep> object, std::string_view key) {
  // An empty path is the root, where a repeat of any key counts, known or not.
  if (object.empty()) return true;
  // Only paths shaped as a key then an index, such as connections[2], are checked further. With
  // that path, a repeated "name" counts and a repeated unknown key does not.
  if (object.size() != 2 || object[0].is_index || !object[1].is_index) return false;
  if (object[0].key == "connections") return json::is_field_name<C>(kConnectionFields, key);
  if (object[0].key == "apiKeys") return json::is_field_name<K>(kKeyRecordFields, key);
  return false;
}

}  // namespace

// Keys are added in a fixed order, so equal Wires always give identical text. Any exception from
// the JSON layer becomes SerializationFailure.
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
  auto wire = json::read_record_text<Wire>(
      text, repeats_a_known_key, {.name = "Wire", .unknown_keys = json::UnknownKeys::Refuse, .array_form = false},
      kWireFields);
  // Every reader error collapses to WireUnreadable, and its detail is dropped.
  if (!wire) return std::unexpected(WireUnreadable{});
  return std::move(*wire);
}

std::span<const json::Field<ConnectionConfig>> connection_fields(EnumerationForms forms) {
  if (forms == EnumerationForms::NameOrUnitObject) return kArgumentConnectionFields;
  return kConnectionFields;
}

json::Ordered connection_to_json(const ConnectionConfig& c) {
  json::Ordered out = json::Ordered::object();
  out["id"] = c.id;
  out["name"] = c.name;
  out["compatibilityAddress"] = c.compatibilityAddress;
  // Enumerations are written by name, always in the plain string form that kConnectionFields reads
  // back.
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

// Carries the key record's keys except protectedSecret.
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
