/*
 * Splits an upstream body into lines and checks each one as UTF-8. A line that lies within one
 * buffer fill is returned as a view into the buffer. A line spanning fills goes into spill_ while
 * it fits one 64 KiB block, then into blocks_, and is joined into joined_ once its newline or the
 * body's end is seen. next_line starts with release_line, so the previous line's memory is freed
 * before the next is gathered.
 */
#include "gateway/sse_line_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "gateway/body_reading.hpp"

namespace tolmak::gateway {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

std::expected<std::string_view, ReadError> checked(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::unexpected(ReadError{std::string(kSseLineNotUtf8)});
  return line;
}

}  // namespace

SseLineReader::SseLineReader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {}

void SseLineReader::release_line() {
  spill_.clear();  // at most one block: kept for the next line that spans fills
  std::vector<std::string>().swap(blocks_);
  std::string().swap(joined_);
}

void SseLineReader::gather(const char* bytes, std::size_t size) {
  // Example: with 60000 bytes spilled, another 8192 (68192 in all) no longer fits, so the line
  // switches to blocks.
  if (blocks_.empty() && spill_.size() + size <= kBlockSize) {
    spill_.append(bytes, size);
    return;
  }
  if (blocks_.empty()) {
    // The spill becomes the first block; spill_ is reassigned because a moved-from string has no
    // guaranteed contents.
    blocks_.push_back(std::move(spill_));
    spill_ = std::string();
  }
  while (size > 0) {
    if (blocks_.back().size() >= kBlockSize) blocks_.emplace_back().reserve(kBlockSize);
    std::string& block = blocks_.back();
    // Fills only the room left in the last block: with 65000 bytes there, 536 are taken and the
    // rest starts a new block.
    const std::size_t n = std::min(size, kBlockSize - std::min(block.size(), kBlockSize));
    block.append(bytes, n);
    bytes += n;
    size -= n;
  }
}

std::string_view SseLineReader::gathered() {
  // A spill-only line is returned in place; blocks are joined with one reservation and then freed.
  if (blocks_.empty()) return spill_;
  std::size_t total = 0;
  for (const std::string& block : blocks_) total += block.size();
  joined_.reserve(total);
  for (const std::string& block : blocks_) joined_ += block;
  std::vector<std::string>().swap(blocks_);
  return joined_;
}

std::expected<std::string_view, ReadError> SseLineReader::next_line() {
  release_line();
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (newline != nullptr) {
        const auto length = static_cast<std::size_t>(newline - start) + 1;
        begin_ += length;
        if (spill_.empty() && blocks_.empty()) return checked(std::string_view(start, length));
        gather(start, length);
        return checked(gathered());
      }
      // No newline in this fill: its bytes are kept and the buffer is refilled.
      gather(start, end_ - begin_);
    }
    begin_ = end_ = 0;
    auto n = inner_->read(std::span<char>(buffer_));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return checked(gathered());  // the rest of the body, or empty at its end
    // Clamped so a reader reporting more than the buffer holds cannot push end_ past it.
    end_ = std::min(*n, buffer_.size());
  }
}

}  // namespace tolmak::gateway
