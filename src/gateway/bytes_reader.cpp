/*
 * Copies the owned bytes out in order; each read takes what fits and returns 0 at the end or for
 * an empty buffer.
 */
#include "gateway/bytes_reader.hpp"

#include <algorithm>
#include <cstring>

namespace tolmak::gateway {

std::expected<std::size_t, ReadError> BytesReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

}  // namespace tolmak::gateway
