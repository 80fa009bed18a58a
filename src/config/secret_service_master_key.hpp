// The production master key: kept in the user's Secret Service, created on
// the first protect, then cached in process memory for the owner's life and
// zeroed when the owner is destroyed. Keep one instance for the whole process
// (ConfigurationServices shares it) so the key is fetched once.
#pragma once

#include <expected>
#include <mutex>
#include <optional>

#include "common/secure_buffer.hpp"
#include "config/secret_protection.hpp"

namespace tolmak::config {

// Item name of the master key in the Secret Service.
inline constexpr std::string_view kMasterKeyItemName = "com.local.tolmak.gateway.api-key-protection";

class SecretServiceMasterKeyProvider final : public MasterKeyProvider {
 public:
  SecretServiceMasterKeyProvider() = default;
  SecretServiceMasterKeyProvider(const SecretServiceMasterKeyProvider&) = delete;
  SecretServiceMasterKeyProvider& operator=(const SecretServiceMasterKeyProvider&) = delete;

  std::expected<SecureBuffer, int> master_key(bool create_if_missing) const override;
  void forget_cached_key() const override;

 private:
  mutable std::timed_mutex mutex_;
  mutable std::optional<SecureBuffer> cached_;  // guarded by mutex_; zeroed on destruction
};

}  // namespace tolmak::config
