// LimitedUpstreamBody: caps how many bytes of one upstream answer's body the
// gateway passes on. A body of exactly the limit ends normally; a longer one
// fails once, on the first read after its limit-th byte, and reads after that
// failure report the end without touching `inner` again.
// Owns `inner` (and with it the upstream connection); moved, never shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_reader.hpp"

namespace tolmak::gateway {

inline constexpr std::uint64_t kUpstreamBodyLimit = 8'388'608;     // ordinary answers (8 MiB)
inline constexpr std::uint64_t kUpstreamStreamLimit = 33'554'432;  // event streams (32 MiB)

class LimitedUpstreamBody final : public ByteReader {
 public:
  LimitedUpstreamBody(std::unique_ptr<ByteReader> inner, std::uint64_t limit)
      : inner_(std::move(inner)), remaining_(limit) {}
  LimitedUpstreamBody(LimitedUpstreamBody&&) noexcept = default;
  LimitedUpstreamBody& operator=(LimitedUpstreamBody&&) noexcept = default;
  LimitedUpstreamBody(const LimitedUpstreamBody&) = delete;
  LimitedUpstreamBody& operator=(const LimitedUpstreamBody&) = delete;

  // Errors of `inner` pass through unchanged; the budget error carries
  // kUpstreamLimitExceeded.
  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override;

  std::uint64_t remaining() const { return remaining_; }
  bool probed() const { return probed_; }

 private:
  std::unique_ptr<ByteReader> inner_;
  std::uint64_t remaining_;
  bool probed_ = false;
};

}  // namespace tolmak::gateway
