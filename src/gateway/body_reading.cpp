#include "gateway/body_reading.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolmak::gateway {
namespace {

constexpr std::size_t kPieceSize = 16 * 1024;

}  // namespace

std::expected<std::size_t, ReadError> BytesReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<std::size_t, ReadError> read_to_end(ByteReader& reader, std::string& out) {
  const std::size_t start = out.size();
  // Each read gets a piece of fixed size, never the spare room of `out`:
  // preparing that room anew for every small read made the work grow with
  // the square of the body.
  std::array<char, kPieceSize> piece;
  for (;;) {
    auto n = reader.read(piece);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out.size() - start;
    out.append(piece.data(), std::min(*n, piece.size()));
  }
}

}  // namespace tolmak::gateway
