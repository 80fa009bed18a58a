#include "gateway/body_reading.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolmak::gateway {
namespace {

constexpr std::size_t kProbeSize = 32;
constexpr std::size_t kMinimumGrowth = 8192;

}  // namespace

std::expected<std::size_t, ReadError> BytesReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<std::size_t, ReadError> read_to_end(ByteReader& reader, std::string& out) {
  const std::size_t start = out.size();
  for (;;) {
    if (out.capacity() - out.size() < kProbeSize) {
      std::array<char, kProbeSize> scratch{};
      auto n = reader.read(scratch);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return out.size() - start;
      out.append(scratch.data(), std::min(*n, scratch.size()));
      out.reserve(std::max(out.size() * 2, out.size() + kMinimumGrowth));
      continue;
    }
    const std::size_t filled = out.size();
    const std::size_t room = out.capacity() - filled;
    out.resize(out.capacity());
    auto n = reader.read(std::span<char>(out.data() + filled, room));
    const std::size_t got = n ? std::min(*n, room) : 0;
    out.resize(filled + got);
    if (!n) return std::unexpected(std::move(n.error()));
    if (got == 0) return out.size() - start;
  }
}

}  // namespace tolmak::gateway
