// What the gateway's body readers share: the messages of the read errors
// that end a body abnormally, a reader over bytes held in memory, and reading
// a body whole. A read error ends a body abnormally: once a response head has
// gone out, the transport must abort the answer rather than end it cleanly.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"

namespace tolmak::gateway {

inline constexpr std::string_view kUpstreamLimitExceeded = "upstream response exceeded gateway limit";
inline constexpr std::string_view kSseEndedBeforeDone = "upstream SSE ended before [DONE]";
inline constexpr std::string_view kInvalidSseEvent = "invalid upstream SSE event";
inline constexpr std::string_view kSseLineNotUtf8 = "upstream SSE line is not valid UTF-8";

// A ByteReader over bytes it owns (a body the gateway built in memory).
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  BytesReader(const BytesReader&) = delete;
  BytesReader& operator=(const BytesReader&) = delete;

  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override;
  bool at_hand() const override { return true; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// Appends everything `reader` yields to `out` until a read returns 0; returns
// the number of bytes appended, or the first read error (the bytes read
// before it stay appended). Reads go through 16 KiB of scratch space, so the
// work is linear in the body and a body that has already ended never makes
// `out` grow. Used for the one upstream answer
// the gateway holds whole: a non-streaming Messages answer, under its 8 MiB
// budget.
std::expected<std::size_t, ReadError> read_to_end(ByteReader& reader, std::string& out);

}  // namespace tolmak::gateway
