// UTF-8 helpers: validation, lossy decoding, Unicode White_Space trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolmak::text {

bool is_valid_utf8(std::string_view bytes);

// Copies `bytes`, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space code points from both ends of valid UTF-8 text. Bytes of
// an invalid sequence count as non-space, so the result is always a sub-view.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_white_space_start(std::string_view utf8);
std::string_view trim_white_space_end(std::string_view utf8);

// Blank: nothing left after trimming White_Space from both ends.
inline bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

// ASCII-only helpers.
std::string_view trim_ascii_white_space(std::string_view s);

// Calls `visit` with each line of `text`: the pieces between line feeds, the
// line feed left out (a carriage return before it is kept; callers that
// accept CRLF trim it). A last piece after the final line feed is visited only
// when it is not empty. `visit` returns void, or bool where false stops.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if constexpr (std::is_same_v<decltype(visit(line)), bool>) {
      if (!visit(line)) return;
    } else {
      visit(line);
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}
bool is_ascii_digit(char c);

// Reads an optional single "+", then one or more ASCII digits and nothing else,
// into an unsigned value of at most `max`. Leading zeros are allowed.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s, std::uint64_t max = UINT64_MAX);

// The lower-case hexadecimal digits, indexed by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Two characters per byte, high half first, into `out`; stops where `out`
// (meant to be twice the input's size) is full. Writes into caller memory so
// secret material can stay in zeroing buffers.
void hex_encode_lower_into(std::span<const unsigned char> bytes, std::span<unsigned char> out);
// The value of one lower-case hexadecimal digit, or -1.
int lower_hex_value(char c);

}  // namespace tolmak::text
