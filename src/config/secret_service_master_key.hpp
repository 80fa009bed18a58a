// The production master key store: the key lives in the user's Secret
// Service and, once fetched or created, is cached in process memory for the
// owner's life and zeroed when the owner is destroyed. Keep one instance for
// the whole process (ConfigurationServices shares it) so the key is fetched
// once. Every keyring call is bounded by the time limit; the cache's own
// lock is never held while the keyring is asked.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/secure_buffer.hpp"
#include "config/master_key.hpp"

namespace tolmak::config {

// Item name of the master key in the Secret Service.
inline constexpr std::string_view kMasterKeyItemName = "com.local.tolmak.gateway.api-key-protection";
// How long one keyring call may take (a locked keyring may wait on a prompt).
inline constexpr std::chrono::milliseconds kKeyringTimeLimit{30000};

class SecretServiceMasterKeyStore final : public MasterKeyStore {
 public:
  explicit SecretServiceMasterKeyStore(std::chrono::milliseconds limit = kKeyringTimeLimit) : limit_(limit) {}
  SecretServiceMasterKeyStore(const SecretServiceMasterKeyStore&) = delete;
  SecretServiceMasterKeyStore& operator=(const SecretServiceMasterKeyStore&) = delete;

  std::expected<std::optional<SecureBuffer>, int> fetch() const override;
  std::expected<SecureBuffer, int> create() const override;
  void forget_cached_key() const override;

 private:
  // Keeps `key` unless a key is cached already; returns a copy of the cached one.
  SecureBuffer keep(SecureBuffer key, bool replace) const;

  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  mutable std::optional<SecureBuffer> cached_;  // guarded by mutex_; zeroed on destruction
};

}  // namespace tolmak::config
