// What the protected gateway's authentication uses, inside its own lock and
// the configuration transaction: the constant-time key lookup and the
// last-use stamp. Both work on a configuration the caller holds alone. The
// master key is fetched before any lock is taken
// (master_key_for_unprotect(*services.keys), master_key.hpp), so nothing
// here waits on the keyring.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/errors.hpp"
#include "config/secret_protection.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

// The id of the first usable key (enabled, not revoked) whose secret equals
// `presented`, or nullopt. Every usable key is unprotected and compared in
// constant time, also after a match; an unprotection failure of any usable
// key fails the whole lookup with Protection. Disabled and revoked keys are
// never unprotected. An empty token matches nothing without any unprotection.
std::expected<std::optional<std::string>, SchemaError> find_api_key_by_secret(
    const LocalConfiguration& configuration, std::span<const unsigned char> presented, const MasterKeyProvider& keys);

// Sets `lastUsedAt` of the key `id` (timestamp first, then id, existence,
// revoked, disabled). Changes the configuration in memory only.
std::expected<void, SchemaError> mark_api_key_used(LocalConfiguration& configuration, std::string_view id,
                                                   std::string timestamp);

}  // namespace tolmak::config
