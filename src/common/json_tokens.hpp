// Single JSON tokens (string bodies, numbers, white space) read with exactly
// the acceptance rules of json::parse. Shared by the parser and by readers
// that pick a few fields out of a text without building values.
// Pure functions over caller-owned bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tolmak::json::tokens {

using Byte = unsigned char;

inline bool is_white_space(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const Byte* skip_white_space(const Byte* p, const Byte* end) {
  while (p != end && is_white_space(*p)) ++p;
  return p;
}

// Reads a string body: `p` is just past the opening quote and ends just past
// the closing one. The body must be valid UTF-8 without raw control
// characters, with valid escapes (surrogates paired). With `out`, the
// decoded text replaces its contents; without, the body is only checked.
// False when the body is not valid (then `p` and `out` are unspecified).
bool read_string(const Byte*& p, const Byte* end, std::string* out);

// A number literal, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, with the
// kinds json::parse gives it: an integer that fits is unsigned (no sign) or
// negative ("-0" included); anything else is a double, refused when it
// overflows to infinity.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// Reads the number starting at `p` (which is not at `end`) and moves `p` past
// it; nothing when the bytes there are not a number literal.
std::optional<Number> read_number(const Byte*& p, const Byte* end);

}  // namespace tolmak::json::tokens
