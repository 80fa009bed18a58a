#include "gateway/sse_line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "gateway/read_errors.hpp"

namespace tolmak::gateway {
namespace {

constexpr std::size_t kKeptSpillCapacity = 64 * 1024;

std::expected<std::string_view, ReadError> checked(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::unexpected(ReadError{std::string(kSseLineNotUtf8)});
  return line;
}

}  // namespace

SseLineReader::SseLineReader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {}

std::expected<std::string_view, ReadError> SseLineReader::next_line() {
  // Keep the spill buffer for the next long line unless one huge line inflated it.
  if (spill_.capacity() > kKeptSpillCapacity) {
    std::string().swap(spill_);
  } else {
    spill_.clear();
  }
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (newline != nullptr) {
        const auto length = static_cast<std::size_t>(newline - start) + 1;
        begin_ += length;
        if (spill_.empty()) return checked(std::string_view(start, length));
        spill_.append(start, length);
        return checked(spill_);
      }
      spill_.append(start, end_ - begin_);
    }
    begin_ = end_ = 0;
    auto n = inner_->read(std::span<char>(buffer_));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return checked(spill_);  // the rest of the body, or empty at its end
    end_ = std::min(*n, buffer_.size());
  }
}

}  // namespace tolmak::gateway
