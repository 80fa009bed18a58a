// In-memory operations on the key records and connections of a
// LocalConfiguration. None of them reads or writes the settings file or takes
// a lock: callers run them inside a configuration transaction. Every refusal
// leaves the configuration unchanged. Ids are compared byte for byte and each
// operation acts on the first record with a given id.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/secure_buffer.hpp"
#include "config/errors.hpp"
#include "config/secret_protection.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

inline constexpr std::string_view kKeyIdPrefix = "key-";
inline constexpr std::string_view kSecretPrefix = "vzk_";
inline constexpr std::size_t kKeyIdRandomBytes = 12;
inline constexpr std::size_t kSecretRandomBytes = 32;
inline constexpr std::size_t kSecretLength = 68;  // "vzk_" + 64 hex digits

// Two characters per byte from "0123456789abcdef", high half first (secret
// material goes through text::hex_encode_lower_into instead).
std::string hex_encode_lower(std::span<const unsigned char> bytes);

struct CreatedApiKey {
  std::string id;
  SecureBuffer secret;  // a copy of the secret; zeroed on release
};

// Checks id, label, secret and uniqueness, protects the secret, appends the record.
std::expected<CreatedApiKey, SchemaError> create_api_key_record(LocalConfiguration& configuration, std::string id,
                                                                std::string label, std::span<const unsigned char> secret,
                                                                const MasterKeyProvider& keys);

std::expected<void, SchemaError> delete_api_key_record(LocalConfiguration& configuration, std::string_view id);

std::expected<void, SchemaError> revoke_api_key_record(LocalConfiguration& configuration, std::string_view id,
                                                       std::string timestamp);

// Renames later keys whose normalised label repeats an earlier one; true when a label changed.
bool deduplicate_api_key_labels(LocalConfiguration& configuration);

// Validates the connection, checks its key reference, then replaces the first
// connection with the same id in place or appends it.
std::expected<void, SchemaError> upsert_connection(LocalConfiguration& configuration, ConnectionConfig connection);

// Current time in the stored forms ("0" before 1970).
std::string unix_seconds_text(std::int64_t unix_millis);
std::string unix_millis_text(std::int64_t unix_millis);

}  // namespace tolmak::config
