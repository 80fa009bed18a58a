// ASCII-only character helpers: case folding for protocol names, file digests
// and file names, and the HTTP token alphabet. Bytes outside ASCII pass through.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolmak::text {

constexpr unsigned char lower_ascii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(lower_ascii(static_cast<unsigned char>(c)));
  return out;
}

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return lower_ascii(x) == lower_ascii(y); });
}

// A character allowed in an HTTP token (method, field name, auth scheme).
inline bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace tolmak::text
