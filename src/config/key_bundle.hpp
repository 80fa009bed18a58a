// The three-line key bundle placed on the clipboard: the gateway's base
// address, the model id and the secret. Held in a zeroing buffer throughout.
#pragma once

#include <expected>
#include <string_view>

#include "common/secure_buffer.hpp"
#include "config/errors.hpp"
#include "config/secret_protection.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

SecureBuffer format_key_bundle(std::string_view secret);

// The usable key `id`'s secret, unprotected (key-id rule, existence, revoked,
// then disabled; Protection when unprotection fails).
std::expected<SecureBuffer, SchemaError> unprotect_key_for_bundle(const LocalConfiguration& configuration,
                                                                  std::string_view id, const MasterKeyProvider& keys);

}  // namespace tolmak::config
