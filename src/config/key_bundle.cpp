/*
 * Builds the clipboard key bundle and fetches the secret it carries; a key is unprotected only
 * after its id, existence, revocation and enabled flag all pass.
 */
#include "config/key_bundle.hpp"

#include <cstring>
#include <string>

#include "config/constants.hpp"
#include "config/settings_validation.hpp"

namespace tolmak::config {

SecureBuffer format_key_bundle(std::string_view secret) {
  const std::string head = "地址: http://" + std::string(kGatewayHost) + ":" + std::to_string(kGatewayPort) +
                           "/v1\n模型: " + std::string(kModelId) + "\nAPI Key: ";
  SecureBuffer bundle(head.size() + secret.size());
  std::memcpy(bundle.data(), head.data(), head.size());
  // Only the secret is copied, straight into the zeroing buffer; the copy is skipped when it is
  // empty, where secret.data() may be null.
  if (!secret.empty()) std::memcpy(bundle.data() + head.size(), secret.data(), secret.size());
  return bundle;
}

std::expected<SecureBuffer, SchemaError> unprotect_key_for_bundle(const LocalConfiguration& configuration,
                                                                  std::string_view id, const MasterKeyProvider& keys) {
  if (!is_valid_identifier(id)) return std::unexpected(schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  const EncryptedApiKeyRecord* key = first_with_id(configuration.api_keys, id);
  if (key == nullptr) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyNotFound));
  // Revocation is tested first, so a key that is both revoked and disabled reports ApiKeyRevoked.
  if (key->revokedAt) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyRevoked));
  if (!key->enabled) return std::unexpected(schema_error(SchemaErrorKind::ApiKeyDisabled));
  auto plaintext = dpapi_unprotect(keys, key->protectedSecret);
  if (!plaintext) return std::unexpected(SchemaError{SchemaErrorKind::Protection, {}, plaintext.error()});
  return std::move(*plaintext);
}

}  // namespace tolmak::config
