#include "gateway/limited_upstream_body.hpp"

#include <algorithm>

#include "gateway/body_reading.hpp"

namespace tolmak::gateway {

std::expected<std::size_t, ReadError> LimitedUpstreamBody::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (remaining_ > 0) {
    const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
    auto n = inner_->read(buffer.first(allowed));
    if (!n) return n;
    // A reader claiming more than it was given would break the budget.
    const std::size_t got = std::min(*n, allowed);
    remaining_ -= got;
    return got;
  }
  if (probed_) return 0;
  probed_ = true;
  // One probe byte tells "ended exactly at the limit" from "longer than the limit".
  char probe = 0;
  auto n = inner_->read(std::span<char>(&probe, 1));
  if (!n) return n;
  if (*n == 0) return 0;
  return std::unexpected(ReadError{std::string(kUpstreamLimitExceeded)});
}

}  // namespace tolmak::gateway
