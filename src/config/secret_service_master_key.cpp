/*
 * Keeps the master key in the user's Secret Service and a copy in memory. fetch serves the cached
 * copy first; otherwise it loads the key, checks that it is 32 bytes and caches it. create stores
 * fresh random bytes and replaces the cache. Callers always get copies, never the cached buffer
 * itself.
 */
#include "config/secret_service_master_key.hpp"

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/random.hpp"
#include "platform/secret_service_key_store.hpp"

namespace tolmak::config {
namespace {

constexpr std::string_view kMasterKeyLabel = "TolmakLocalGateway API key protection";

}  // namespace

SecureBuffer SecretServiceMasterKeyStore::keep(SecureBuffer key, bool replace) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // If fetch loads the key on two threads at once, the first key to be cached wins, because fetch
  // passes replace=false. create passes true because the key it just stored supersedes any cached
  // one.
  if (replace || !cached_) cached_ = std::move(key);
  return SecureBuffer::copy_of(cached_->view());
}

std::expected<std::optional<SecureBuffer>, int> SecretServiceMasterKeyStore::fetch() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is released when this block ends, before the slow keyring call.
    if (cached_) return std::optional<SecureBuffer>(SecureBuffer::copy_of(cached_->view()));
  }
  auto stored = platform::load_user_secret(kMasterKeyItemName, limit_);
  if (!stored) return std::unexpected(stored.error().code);
  // No stored item is not an error: the empty optional lets the caller decide to create a key.
  if (!*stored) return std::optional<SecureBuffer>{};
  if ((*stored)->size() != kMasterKeyBytes) return std::unexpected(EBADMSG);
  return std::optional<SecureBuffer>(keep(std::move(**stored), false));
}

std::expected<SecureBuffer, int> SecretServiceMasterKeyStore::create() const {
  SecureBuffer fresh(kMasterKeyBytes);
  if (auto random = platform::fill_random(fresh.bytes()); !random) return std::unexpected(random.error().code);
  if (auto saved = platform::store_user_secret(kMasterKeyItemName, kMasterKeyLabel, fresh.bytes(), limit_); !saved) {
    return std::unexpected(saved.error().code);
  }
  return keep(std::move(fresh), true);
}

void SecretServiceMasterKeyStore::forget_cached_key() const {
  std::lock_guard<std::mutex> lock(mutex_);
  cached_.reset();  // SecureBuffer zeroes on release
}

}  // namespace tolmak::config
