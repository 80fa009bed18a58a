/*
 * Keeps at most kMostRemembered copies of accepted keys, oldest first, behind one mutex.
 */
#include "gateway/accepted_keys.hpp"

#include "gateway/gateway_auth.hpp"

namespace tolmak::gateway {

void AcceptedKeys::remember(const SecureBuffer& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SecureBuffer& known : keys_)
    if (constant_time_equal(known.bytes(), key.bytes())) return;
  // When 16 keys are held, the oldest is dropped before appending, so a 17th distinct key evicts
  // the first.
  if (keys_.size() == kMostRemembered) keys_.erase(keys_.begin());
  keys_.push_back(SecureBuffer::copy_of(key.view()));
}

bool AcceptedKeys::presented_by(std::span<const net::HeaderField> headers) const {
  const auto key = presented_api_key(headers);  // zeroed when it goes
  if (!key) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  // Every remembered key is compared with no early exit, so the time taken does not depend on
  // which entry matched.
  for (const SecureBuffer& known : keys_) found = constant_time_equal(known.bytes(), key->bytes()) || found;
  return found;
}

}  // namespace tolmak::gateway
