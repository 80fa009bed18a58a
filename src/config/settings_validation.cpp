/*
 * Field and whole-configuration rules for settings records. Small character predicates feed the
 * public single-field checks, and validate_key_record and validate_connection_config combine those
 * for each record. validate_configuration checks every key record before any connection, then
 * checks each connection's key reference against the key list. validate_configuration_file checks
 * the schema version and product identifier before moving the lists into a LocalConfiguration.
 * Every check returns at the first failing rule, so the error kind and field label name that one
 * rule.
 */
#include "config/settings_validation.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/constants.hpp"

namespace tolmak::config {
namespace {

bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_timestamp_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
}

bool is_address_path_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

// The path always begins with '/' because it is the rest of the address after the host. Doubled
// slashes and any "." or ".." segment are refused, but empty segments otherwise pass, so "/v1/" is
// accepted while "/v1/../x" and "/a//b" are not.
bool is_valid_address_path(std::string_view path) {
  if (path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    if (!is_address_path_char(c)) return false;
  }
  std::size_t pos = 0;
  // Using <= lets the segment after the last slash be checked; when no slash remains, next becomes
  // size and pos ends at size + 1, which stops the loop.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view segment = path.substr(pos, next - pos);
    if (segment == "." || segment == "..") return false;
    pos = next + 1;
  }
  return true;
}

std::expected<void, SchemaError> check_model(std::string_view value, std::string_view label) {
  if (!is_valid_model(value)) return std::unexpected(schema_error(SchemaErrorKind::InvalidModel, label));
  return {};
}

std::expected<void, SchemaError> validate_key_record(const EncryptedApiKeyRecord& key) {
  if (!is_valid_identifier(key.id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  if (!is_valid_text(key.label)) return std::unexpected(schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel));
  // Checks run in this order: identifier, label, secret size, revocation, last use. A key with
  // revokedAt set must also be disabled.
  if (key.protectedSecret.empty()) return std::unexpected(schema_error(SchemaErrorKind::EmptyProtectedSecret));
  if (key.protectedSecret.size() > kMaxProtectedSecretBytes) {
    return std::unexpected(schema_error(SchemaErrorKind::ProtectedSecretTooLarge));
  }
  if (key.revokedAt) {
    if (!is_valid_timestamp(*key.revokedAt)) {
      return std::unexpected(schema_error(SchemaErrorKind::InvalidTimestamp, field::kRevokedAt));
    }
    if (key.enabled) return std::unexpected(schema_error(SchemaErrorKind::RevokedKeyEnabled));
  }
  if (key.lastUsedAt && !is_valid_timestamp(*key.lastUsedAt)) {
    return std::unexpected(schema_error(SchemaErrorKind::InvalidTimestamp, field::kLastUsedAt));
  }
  return {};
}

}  // namespace

bool is_valid_identifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!is_identifier_char(c)) return false;
  }
  return true;
}

bool is_valid_text(std::string_view s) {
  const std::string_view trimmed = text::trim_white_space(s);
  // Comparing the trimmed length with the original refuses leading or trailing white space, so "
  // name" fails. Bytes from 0x80 up pass, so multi-byte text is allowed.
  if (trimmed.empty() || trimmed.size() != s.size() || s.size() > 256) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool is_valid_model(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s) {
    if (!is_identifier_char(c) && c != '/') return false;
  }
  return true;
}

bool is_valid_timestamp(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!is_timestamp_char(c)) return false;
  }
  return true;
}

bool is_valid_compatibility_address(std::string_view s) {
  if (s.empty() || s.size() > 2048) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  constexpr std::string_view kScheme = "http://";
  if (!s.starts_with(kScheme)) return false;
  const std::string_view rest = s.substr(kScheme.size());
  // Refusing these characters keeps fragments, queries, percent escapes, user info and backslashes
  // out of the address.
  if (rest.find_first_of("#%?@\\") != std::string_view::npos) return false;

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.find(':');
  // Exactly one colon must appear in the authority, so a missing port or a second colon is
  // refused.
  if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) return false;
  if (authority.substr(0, colon) != "127.0.0.1") return false;
  const std::optional<std::uint64_t> port = text::parse_unsigned_decimal(authority.substr(colon + 1), 65535);
  // Port zero and kRefusedPort are refused on top of anything the parse rejects.
  if (!port || *port == 0 || *port == kRefusedPort) return false;

  if (slash == std::string_view::npos) return true;
  return is_valid_address_path(rest.substr(slash));
}

std::expected<void, SchemaError> validate_connection_config(const ConnectionConfig& c) {
  if (!is_valid_identifier(c.id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kConnectionId));
  if (!is_valid_text(c.name)) return std::unexpected(schema_error(SchemaErrorKind::InvalidText, field::kConnectionName));
  if (!is_valid_compatibility_address(c.compatibilityAddress)) {
    return std::unexpected(schema_error(SchemaErrorKind::InvalidCompatibilityAddress));
  }
  if (auto r = check_model(c.primaryModel, field::kPrimaryModel); !r) return r;
  if (auto r = check_model(c.normalModel, field::kNormalModel); !r) return r;
  if (auto r = check_model(c.fastModel, field::kFastModel); !r) return r;
  if (auto r = check_model(c.subagentModel, field::kSubagentModel); !r) return r;
  if (c.apiKeyId && !is_valid_identifier(*c.apiKeyId)) {
    return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyReference));
  }
  return {};
}

std::expected<void, SchemaError> validate_configuration(const LocalConfiguration& configuration) {
  for (const EncryptedApiKeyRecord& key : configuration.api_keys) {
    if (auto r = validate_key_record(key); !r) return r;
  }
  for (const ConnectionConfig& connection : configuration.connections) {
    if (auto r = validate_connection_config(connection); !r) return r;
    // A connection may only name a key id found in the same configuration's key list, and because
    // keys are checked first, that record has already passed its own rules.
    if (connection.apiKeyId && first_with_id(configuration.api_keys, *connection.apiKeyId) == nullptr) {
      return std::unexpected(schema_error(SchemaErrorKind::UnknownApiKeyReference));
    }
  }
  return {};
}

std::expected<LocalConfiguration, SchemaError> validate_configuration_file(Wire wire,
                                                                           std::string_view product_identifier) {
  // Version comes before product identifier, and both come before any record, so a file for
  // another product reports the mismatch rather than its content.
  if (wire.schemaVersion != kSchemaVersion) return std::unexpected(schema_error(SchemaErrorKind::UnsupportedSchemaVersion));
  if (wire.productIdentifier != product_identifier) {
    return std::unexpected(schema_error(SchemaErrorKind::ProductIdentifierMismatch));
  }
  // The lists are moved out of the by-value wire; on failure the built configuration is dropped.
  LocalConfiguration configuration{std::move(wire.connections), std::move(wire.apiKeys)};
  if (auto r = validate_configuration(configuration); !r) return std::unexpected(r.error());
  return configuration;
}

}  // namespace tolmak::config
