/*
 * Implements the key-record and connection operations declared in the header, plus
 * find_api_key_by_secret and mark_api_key_used from api_key_auth.hpp. Each operation that changes
 * the configuration runs all its checks first and writes only after they pass, so a refusal
 * returns before any record changes. Secrets arrive as byte spans and are protected with the
 * master key before they are stored. They are unprotected only one key at a time, during lookup.
 * Label uniqueness is judged on normalize_label forms, both when a key is created and when
 * existing keys are deduplicated.
 */
#include "config/api_key_operations.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "config/api_key_auth.hpp"
#include "config/label_normalization.hpp"
#include "config/settings_validation.hpp"

namespace tolmak::config {
namespace {

// Upper bound in bytes on a renamed label; deduplicate_api_key_labels shortens the original label
// so that label plus suffix stays within it.
constexpr std::size_t kMaxLabelBytes = 256;

// Cuts to at most `room` bytes at a UTF-8 character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t room) {
  if (s.size() <= room) return s;
  // s[room] exists because s is longer than room. Steps back over UTF-8 continuation bytes
  // (10xxxxxx) so the cut falls before a lead byte: for "ab\xC3\xA9x" with room 3, s[3] is a
  // continuation byte, cut becomes 2 and the result is "ab".
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

std::string hex_encode_lower(std::span<const unsigned char> bytes) {
  // Sized up front to exactly two characters per byte, so the writer fills the whole string and
  // stops at its end; 3 bytes give 6 characters.
  std::string out(bytes.size() * 2, '\0');
  text::hex_encode_lower_into(bytes,
                              std::span<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  return out;
}

std::expected<CreatedApiKey, SchemaError> create_api_key_record(LocalConfiguration& configuration, std::string id,
                                                                std::string label, std::span<const unsigned char> secret,
                                                                const MasterKeyProvider& keys) {
  // Every check comes before protection and before the push_back, so a refused call leaves the
  // configuration untouched; a malformed id reports InvalidIdentifier before any uniqueness test.
  if (!is_valid_identifier(id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  if (!is_valid_text(label)) return std::unexpected(schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel));
  if (secret.empty()) return std::unexpected(schema_error(SchemaErrorKind::EmptySecret));
  if (std::find(secret.begin(), secret.end(), 0) != secret.end()) {
    return std::unexpected(schema_error(SchemaErrorKind::SecretContainsNul));
  }
  if (first_with_id(configuration.api_keys, id) != nullptr) {
    return std::unexpected(schema_error(SchemaErrorKind::DuplicateApiKeyId));
  }
  // Labels are compared on their normalised form, so two labels that normalize_label maps to the
  // same string count as duplicates even when their bytes differ.
  const std::string normalized = normalize_label(label);
  for (const EncryptedApiKeyRecord& key : configuration.api_keys) {
    if (normalize_label(key.label) == normalized) return std::unexpected(schema_error(SchemaErrorKind::DuplicateApiKeyLabel));
  }
  // A protection failure becomes SchemaErrorKind::Protection carrying the provider's error;
  // nothing has been appended yet.
  auto protected_bytes = dpapi_protect(keys, secret);
  if (!protected_bytes) return std::unexpected(SchemaError{SchemaErrorKind::Protection, {}, protected_bytes.error()});

  // id is copied here, before it is moved into the record below; moving first would hand the
  // returned value a moved-from id.
  CreatedApiKey created{id, SecureBuffer::copy_of(
                                std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()))};
  EncryptedApiKeyRecord record;
  record.id = std::move(id);
  record.label = std::move(label);
  record.enabled = true;
  // Only the protected form is stored; the plaintext lives on in the returned SecureBuffer copy.
  record.protectedSecret = std::move(*protected_bytes);
  configuration.api_keys.push_back(std::move(record));
  return created;
}

std::expected<void, SchemaError> delete_api_key_record(LocalConfiguration& configuration, std::string_view id) {
  if (!is_valid_identifier(id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  // References are checked before existence, so an id still named by a connection reports
  // ApiKeyInUse even if no key record carries it.
  for (const ConnectionConfig& connection : configuration.connections) {
    if (connection.apiKeyId && *connection.apiKeyId == id) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyInUse));
  }
  EncryptedApiKeyRecord* key = first_with_id(configuration.api_keys, id);
  if (key == nullptr) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyNotFound));
  // The protected bytes are overwritten in place before the record, and with it their buffer, is
  // removed.
  secure_zero(key->protectedSecret.data(), key->protectedSecret.size());
  // Turns the pointer from first_with_id into an iterator by its offset from data(); only this
  // first matching record is removed.
  configuration.api_keys.erase(configuration.api_keys.begin() + (key - configuration.api_keys.data()));
  return {};
}

std::expected<void, SchemaError> revoke_api_key_record(LocalConfiguration& configuration, std::string_view id,
                                                       std::string timestamp) {
  // The timestamp is checked first, then the id, then existence. A key that is already revoked is
  // stamped again with the new time, and revocation also disables the key.
  if (!is_valid_timestamp(timestamp)) return std::unexpected(schema_error(SchemaErrorKind::InvalidTimestamp, field::kRevokedAt));
  if (!is_valid_identifier(id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  EncryptedApiKeyRecord* key = first_with_id(configuration.api_keys, id);
  if (key == nullptr) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyNotFound));
  key->enabled = false;
  key->revokedAt = std::move(timestamp);
  return {};
}

std::expected<void, SchemaError> mark_api_key_used(LocalConfiguration& configuration, std::string_view id,
                                                   std::string timestamp) {
  if (!is_valid_timestamp(timestamp)) return std::unexpected(schema_error(SchemaErrorKind::InvalidTimestamp, field::kLastUsedAt));
  if (!is_valid_identifier(id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  EncryptedApiKeyRecord* key = first_with_id(configuration.api_keys, id);
  if (key == nullptr) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyNotFound));
  // Revocation also clears enabled, so testing disabled first would report a revoked key as
  // ApiKeyDisabled.
  if (key->revokedAt) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyRevoked));
  if (!key->enabled) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyDisabled));
  key->lastUsedAt = std::move(timestamp);
  return {};
}

std::expected<std::optional<std::string>, SchemaError> find_api_key_by_secret(
    const LocalConfiguration& configuration, std::span<const unsigned char> presented, const MasterKeyProvider& keys) {
  if (presented.empty()) return std::optional<std::string>{};
  std::optional<std::string> matched;
  for (const EncryptedApiKeyRecord& key : configuration.api_keys) {
    // Disabled or revoked keys are skipped without being unprotected, so only usable keys add to
    // the lookup's cost.
    if (!key.usable()) continue;
    auto plaintext = dpapi_unprotect(keys, key.protectedSecret);
    // One failing key fails the whole lookup even when an earlier key already matched.
    if (!plaintext) return std::unexpected(SchemaError{SchemaErrorKind::Protection, {}, plaintext.error()});
    // Every usable key costs the same work, matched or not.
    const bool equal = constant_time_equal(plaintext->bytes(), presented);
    // Only the first match is kept; later equal keys still go through the comparison but leave
    // matched alone.
    if (equal && !matched) matched = key.id;
  }  // each plaintext is zeroed as its buffer goes out of scope
  return matched;
}

// Walks the keys in order and records each kept normalised label; the first holder of a label
// keeps it and each later one is renamed. Example: three keys labelled "Build" become "Build",
// "Build (2)" and "Build (3)", the third having tried " (2)" first. Renamed labels are recorded
// too, so a later key already named "Build (2)" is renamed as well.
bool deduplicate_api_key_labels(LocalConfiguration& configuration) {
  std::unordered_set<std::string> seen;
  bool changed = false;
  for (EncryptedApiKeyRecord& key : configuration.api_keys) {
    std::string candidate = key.label;
    if (!seen.insert(normalize_label(candidate)).second) {
      for (std::size_t n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        // Room left for the label before the suffix: " (2)" is 4 bytes, leaving 252. The guard
        // keeps the subtraction from wrapping if a suffix ever reached 256 bytes.
        const std::size_t room = suffix.size() < kMaxLabelBytes ? kMaxLabelBytes - suffix.size() : 0;
        // Each try starts from the original label, not from the previous candidate, and drops
        // trailing White_Space, so "Build " becomes "Build (2)" rather than "Build  (2)".
        const std::string_view cut = text::trim_white_space_end(cut_at_boundary(key.label, room));
        candidate = std::string(cut) + suffix;
        if (seen.insert(normalize_label(candidate)).second) break;
      }
    }
    // A unique label leaves candidate equal to the label, so only renamed keys set changed.
    if (candidate != key.label) {
      key.label = std::move(candidate);
      changed = true;
    }
  }
  return changed;
}

std::expected<void, SchemaError> upsert_connection(LocalConfiguration& configuration, ConnectionConfig connection) {
  // Validation and the reference check both come before any write, so a refused connection never
  // replaces or appends.
  if (auto valid = validate_connection_config(connection); !valid) return valid;
  // A connection without apiKeyId needs no key; one that has it must name an existing record, and
  // revoked or disabled records count.
  if (connection.apiKeyId && first_with_id(configuration.api_keys, *connection.apiKeyId) == nullptr) {
    return std::unexpected(schema_error(SchemaErrorKind::UnknownApiKeyReference));
  }
  if (ConnectionConfig* existing = first_with_id(configuration.connections, connection.id)) {
    *existing = std::move(connection);
  } else {
    configuration.connections.push_back(std::move(connection));
  }
  return {};
}

std::string unix_seconds_text(std::int64_t unix_millis) {
  // A negative time gives "0"; otherwise whole seconds, truncated: 12345 ms gives "12".
  return unix_millis < 0 ? std::string("0") : std::to_string(unix_millis / 1000);
}

std::string unix_millis_text(std::int64_t unix_millis) {
  return unix_millis < 0 ? std::string("0") : std::to_string(unix_millis);
}

}  // namespace tolmak::config
