// The keys one gateway has accepted, kept so that its listener can tell a
// keyed client's connection from others when it answers busy, which it does
// without checking any key. Being remembered authorises nothing: every
// request is still checked against the key store, so a key disabled or
// revoked since only keeps its connections from being the first to end when
// the server makes room. Shared by the gateway's threads; copies disabled.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "common/secure_buffer.hpp"
#include "net/http_server.hpp"

namespace tolmak::gateway {

class AcceptedKeys {
 public:
  // The product issues a handful of keys; past this many the oldest is forgotten.
  static constexpr std::size_t kMostRemembered = 16;

  AcceptedKeys() = default;
  AcceptedKeys(const AcceptedKeys&) = delete;
  AcceptedKeys& operator=(const AcceptedKeys&) = delete;

  void remember(const SecureBuffer& key);
  // Whether the request presents a key accepted before (compared in constant time).
  bool presented_by(std::span<const net::HeaderField> headers) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SecureBuffer> keys_;  // guarded by mutex_; oldest first
};

}  // namespace tolmak::gateway
