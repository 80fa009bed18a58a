#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tolmak::platform {

std::expected<void, RandomError> fill_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    // Large requests come back short (and interrupted ones may): loop for the rest.
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomError{errno});
    }
    if (n == 0) return std::unexpected(RandomError{EIO});
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tolmak::platform
