// Reads an upstream body line by line through a fixed 8 KiB buffer. A line is
// the bytes up to and including the next "\n", or the rest of the body when it
// ends without one; it must be valid UTF-8. Only a line that spans buffer
// refills is copied; memory beyond the buffer grows with the longest line,
// which the upstream budget bounds. Owns `inner`.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"

namespace tolmak::gateway {

inline constexpr std::size_t kSseLineBufferSize = 8192;

class SseLineReader {
 public:
  explicit SseLineReader(std::unique_ptr<ByteReader> inner);
  SseLineReader(const SseLineReader&) = delete;
  SseLineReader& operator=(const SseLineReader&) = delete;

  // The next line, valid until the next call; an empty view means the body
  // ended. Errors of `inner` pass through unchanged.
  std::expected<std::string_view, ReadError> next_line();

 private:
  std::unique_ptr<ByteReader> inner_;
  std::array<char, kSseLineBufferSize> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::string spill_;      // a line that did not fit in one buffer fill
};

}  // namespace tolmak::gateway
