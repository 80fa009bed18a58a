// Where the per-user master key comes from, and the key fetched ahead of a
// configuration transaction. Fetching may wait on the desktop keyring (up to
// the store's time limit), so it happens before any configuration lock is
// taken; protecting and unprotecting under the locks then only use the
// MasterKey already in memory.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "common/secure_buffer.hpp"
#include "config/secret_protection.hpp"

namespace tolmak::config {

// Keeps the master key (the Secret Service in the product). Shared between
// the command thread and the gateway's workers, so implementations are
// thread-safe; errors are platform error numbers (ETIMEDOUT when the keyring
// did not answer within the time limit).
class MasterKeyStore {
 public:
  virtual ~MasterKeyStore() = default;
  // The stored key (implementations may cache it once found), or nullopt
  // when none is stored.
  virtual std::expected<std::optional<SecureBuffer>, int> fetch() const = 0;
  // Makes, stores and keeps a new key in place of any stored one.
  virtual std::expected<SecureBuffer, int> create() const = 0;
  // Zeroes and drops any copy held in process memory (the quit path calls it,
  // since the process leaves without running destructors).
  virtual void forget_cached_key() const {}
};

// The key as fetched, or the error protecting and unprotecting report.
class MasterKey final : public MasterKeyProvider {
 public:
  explicit MasterKey(std::expected<SecureBuffer, int> key) : key_(std::move(key)) {}
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;

  std::expected<SecureBuffer, int> master_key() const override;

 private:
  std::expected<SecureBuffer, int> key_;  // zeroed on destruction
};

// For unprotecting (the key lookup, the bundle copy): the stored key, ENOKEY
// when none is stored, or the store's error. Never creates a key.
MasterKey master_key_for_unprotect(const MasterKeyStore& store);

// For protecting a new secret: the stored key. When none is stored, a new
// key is made only if `secrets_stored()` (asked only then) says no protected
// secret exists: a key made while some do would leave every one of them
// unreadable for good, so protecting fails with ENOKEY instead (deleting
// those keys needs no key, and after that a new one is made).
MasterKey master_key_for_protect(const MasterKeyStore& store, const std::function<bool()>& secrets_stored);

}  // namespace tolmak::config
