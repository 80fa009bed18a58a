// ASCII case folding for HTTP field names, which are case-insensitive.
#pragma once

#include <algorithm>
#include <string_view>

namespace tolmak::net {

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; };
  return std::ranges::equal(a, b, [&](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

}  // namespace tolmak::net
