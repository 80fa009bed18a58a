// The JSON forms of the settings records: the file layout (two-space pretty,
// every key in declared order, no final line break) and the compact forms
// returned by the configuration commands. Reading is strict: exact types,
// exact integer widths, no BOM, no repeated known key.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

struct WireUnreadable {};       // the text is not a Wire (no detail: nobody shows it)
struct SerializationFailure {};  // the JSON writer reported an error

std::expected<std::string, SerializationFailure> serialize_wire(const Wire& wire);
std::expected<Wire, WireUnreadable> parse_wire(std::string_view text);

// How a ConnectionConfig's enumerations may be written: the file holds the
// name as a string; a command argument may also give {"name": null}.
enum class EnumerationForms { Name, NameOrUnitObject };
// The ConnectionConfig field table, in declared order; static storage.
std::span<const json::Field<ConnectionConfig>> connection_fields(EnumerationForms forms);

json::Ordered connection_to_json(const ConnectionConfig& connection);
json::Ordered api_key_summary_to_json(const ApiKeySummary& summary);

}  // namespace tolmak::config
