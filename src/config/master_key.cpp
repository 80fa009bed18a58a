/*
 * Wraps a fetched master key so it can be handed out as copies, with one path that only fetches
 * and one that may create a key.
 */
#include "config/master_key.hpp"

#include <cerrno>

namespace tolmak::config {

std::expected<SecureBuffer, int> MasterKey::master_key() const {
  if (!key_) return std::unexpected(key_.error());
  // Each call returns a fresh copy; the held key stays in place for later calls.
  return SecureBuffer::copy_of(key_->view());
}

MasterKey master_key_for_unprotect(const MasterKeyStore& store) {
  auto stored = store.fetch();
  if (!stored) return MasterKey(std::unexpected(stored.error()));
  if (!*stored) return MasterKey(std::unexpected(ENOKEY));
  return MasterKey(std::move(**stored));
}

MasterKey master_key_for_protect(const MasterKeyStore& store, const std::function<bool()>& secrets_stored) {
  auto stored = store.fetch();
  if (!stored) return MasterKey(std::unexpected(stored.error()));
  if (*stored) return MasterKey(std::move(**stored));
  if (secrets_stored()) return MasterKey(std::unexpected(ENOKEY));
  return MasterKey(store.create());
}

}  // namespace tolmak::config
