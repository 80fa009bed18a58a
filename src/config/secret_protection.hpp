// Current-user protection of API-key secrets (stands in for DPAPI):
// AES-256-GCM with a random 12-byte nonce and a fixed associated-data label,
// under a per-user master key supplied by a MasterKeyProvider. Protected
// form: nonce (12) || ciphertext || tag (16). There is no plaintext fallback:
// without a master key both directions fail.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/secure_buffer.hpp"
#include "config/errors.hpp"

namespace tolmak::config {

inline constexpr std::size_t kMasterKeyBytes = 32;

// Supplies the per-user master key. Implementations are shared between the
// command thread and the gateway's workers, so they must be thread-safe.
class MasterKeyProvider {
 public:
  virtual ~MasterKeyProvider() = default;
  // A copy of the 32-byte key. `create_if_missing`: make and keep a new key
  // when none exists yet (protecting); otherwise a missing key is an error.
  // The error is a platform error number.
  virtual std::expected<SecureBuffer, int> master_key(bool create_if_missing) const = 0;
  // Zeroes and drops any copy held in process memory (the quit path calls it,
  // since the process leaves without running destructors).
  virtual void forget_cached_key() const {}
};

std::expected<std::vector<std::uint8_t>, DpapiError> dpapi_protect(const MasterKeyProvider& keys,
                                                                   std::span<const unsigned char> plaintext);
// The plaintext is zeroed when the returned buffer is released.
std::expected<SecureBuffer, DpapiError> dpapi_unprotect(const MasterKeyProvider& keys,
                                                        std::span<const std::uint8_t> protected_bytes);

}  // namespace tolmak::config
