#include "config/secret_service_master_key.hpp"

#include <chrono>

#include <cerrno>
#include <string_view>

#include "platform/random.hpp"
#include "platform/secret_service_key_store.hpp"

namespace tolmak::config {
namespace {

constexpr std::string_view kMasterKeyLabel = "TolmakLocalGateway API key protection";

SecureBuffer copy_key(const SecureBuffer& key) {
  return SecureBuffer::copy_of(key.view());
}

}  // namespace

std::expected<SecureBuffer, int> SecretServiceMasterKeyProvider::master_key(bool create_if_missing) const {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  if (cached_) return copy_key(*cached_);

  auto stored = platform::load_user_secret(kMasterKeyItemName);
  if (!stored) return std::unexpected(stored.error().code);
  if (*stored) {
    if ((*stored)->size() != kMasterKeyBytes) return std::unexpected(EBADMSG);
    cached_ = std::move(**stored);
    return copy_key(*cached_);
  }
  // Only a protect creates the key; an unprotect without one cannot succeed.
  // Creation runs inside the configuration transaction, so two processes
  // never race to create different keys.
  if (!create_if_missing) return std::unexpected(ENOKEY);
  SecureBuffer fresh(kMasterKeyBytes);
  if (auto random = platform::fill_random(fresh.bytes()); !random) return std::unexpected(random.error().code);
  if (auto saved = platform::store_user_secret(kMasterKeyItemName, kMasterKeyLabel, fresh.bytes()); !saved) {
    return std::unexpected(saved.error().code);
  }
  cached_ = std::move(fresh);
  return copy_key(*cached_);
}

void SecretServiceMasterKeyProvider::forget_cached_key() const {
  // Called on the way out: a command stuck in a slow Secret Service call must
  // not hold up leaving, so wait only briefly for it.
  std::unique_lock<std::timed_mutex> lock(mutex_, std::chrono::seconds(2));
  if (!lock.owns_lock()) return;
  cached_.reset();  // SecureBuffer zeroes on release
}

}  // namespace tolmak::config
