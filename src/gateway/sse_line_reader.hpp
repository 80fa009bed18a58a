// Reads an upstream body line by line through a fixed 8 KiB buffer. A line is
// the bytes up to and including the next "\n", or the rest of the body when it
// ends without one; it must be valid UTF-8. A line within one buffer fill is
// handed out in place; a longer one is gathered in 64 KiB blocks and joined
// once it is complete, so it is never copied through repeated growth, and the
// joined copy is dropped by release_line(). Memory beyond the buffer grows
// with the longest line, which the upstream budget bounds. Owns `inner`.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"

namespace tolmak::gateway {

inline constexpr std::size_t kSseLineBufferSize = 8192;

class SseLineReader {
 public:
  explicit SseLineReader(std::unique_ptr<ByteReader> inner);
  SseLineReader(const SseLineReader&) = delete;
  SseLineReader& operator=(const SseLineReader&) = delete;

  // The next line, valid until the next call or release_line(); an empty view
  // means the body ended. Errors of `inner` pass through unchanged.
  std::expected<std::string_view, ReadError> next_line();

  // Frees the memory a long line took; the last line's view becomes invalid.
  void release_line();

 private:
  void gather(const char* bytes, std::size_t size);
  std::string_view gathered();

  std::unique_ptr<ByteReader> inner_;
  std::array<char, kSseLineBufferSize> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::string spill_;                // a line that spans buffer fills, while it fits one block
  std::vector<std::string> blocks_;  // a longer line, gathered
  std::string joined_;               // that line in one piece
};

}  // namespace tolmak::gateway
