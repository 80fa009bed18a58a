// Content rules of a configuration. Validation only accepts or refuses; it
// never changes a value. The first failing rule, in the documented order, wins.
#pragma once

#include <expected>
#include <string_view>

#include "config/errors.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

// Single-field rules.
bool is_valid_identifier(std::string_view s);   // 1..128 bytes of A-Z a-z 0-9 . _ -
bool is_valid_text(std::string_view s);         // labels and connection names
bool is_valid_model(std::string_view s);        // 1..256 bytes of identifier characters and /
bool is_valid_timestamp(std::string_view s);    // 1..64 bytes of 0-9 + - . : T Z
bool is_valid_compatibility_address(std::string_view s);

std::expected<void, SchemaError> validate_connection_config(const ConnectionConfig& connection);
// Every key record first, then every connection (with its key reference).
std::expected<void, SchemaError> validate_configuration(const LocalConfiguration& configuration);
// Version, product identifier, then the lists; moves the lists out of `wire`.
std::expected<LocalConfiguration, SchemaError> validate_configuration_file(Wire wire,
                                                                           std::string_view product_identifier);

}  // namespace tolmak::config
