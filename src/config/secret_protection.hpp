// Current-user protection of API-key secrets (stands in for DPAPI):
// AES-256-GCM with a random 12-byte nonce and a fixed associated-data label,
// under a per-user master key supplied by a MasterKeyProvider. Protected
// form: nonce (12) || ciphertext || tag (16). There is no plaintext fallback:
// without a master key both directions fail. Both run under the
// configuration locks, so the key is already in memory (master_key.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/secure_buffer.hpp"
#include "config/errors.hpp"

namespace tolmak::config {

inline constexpr std::size_t kMasterKeyBytes = 32;

// Hands out the per-user master key it already holds in memory, or the
// platform error number that stands for its absence. Never waits on anything.
class MasterKeyProvider {
 public:
  virtual ~MasterKeyProvider() = default;
  // A copy of the 32-byte key.
  virtual std::expected<SecureBuffer, int> master_key() const = 0;
};

std::expected<std::vector<std::uint8_t>, DpapiError> dpapi_protect(const MasterKeyProvider& keys,
                                                                   std::span<const unsigned char> plaintext);
// The plaintext is zeroed when the returned buffer is released.
std::expected<SecureBuffer, DpapiError> dpapi_unprotect(const MasterKeyProvider& keys,
                                                        std::span<const std::uint8_t> protected_bytes);

}  // namespace tolmak::config
