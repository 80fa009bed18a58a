// Small per-user secrets kept in the desktop Secret Service (gnome-keyring
// and the like) through libsecret, each under a fixed item name. Blocking
// D-Bus calls, each cancelled once `limit` has passed (a locked keyring may
// otherwise wait on its unlock prompt for ever); safe to call from any
// thread. Nothing is cached here.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "common/secure_buffer.hpp"

namespace tolmak::platform {

struct SecretStoreError {
  int code = 0;  // ETIMEDOUT when the limit passed, else the service's code (never 0)
};

// The secret stored under `name`, or nullopt when the service holds none.
// Fails when no Secret Service answers or the item cannot be unlocked.
std::expected<std::optional<SecureBuffer>, SecretStoreError> load_user_secret(std::string_view name,
                                                                              std::chrono::milliseconds limit);

// Stores (or replaces) the secret under `name` in the default collection.
std::expected<void, SecretStoreError> store_user_secret(std::string_view name, std::string_view label,
                                                        std::span<const unsigned char> secret,
                                                        std::chrono::milliseconds limit);

// Removes the item; removing nothing is no error.
std::expected<void, SecretStoreError> remove_user_secret(std::string_view name, std::chrono::milliseconds limit);

}  // namespace tolmak::platform
