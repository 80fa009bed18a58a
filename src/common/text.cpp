/*
 * Checks, repairs and trims UTF-8 text, and parses small decimal and hex values. decode_one is the
 * single decoder: is_valid_utf8 stops at its first failure, decode_utf8_lossy replaces each
 * maximal invalid subpart with U+FFFD, and the trim functions stop at the first invalid or
 * non-white-space code point from either side, with decode_last finding the code point that ends
 * at a given offset. The ASCII helpers work byte by byte and ignore encoding.
 */
#include "common/text.hpp"

#include <cstring>

namespace tolmak::text {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length,
// or length 0 with the length of the maximal invalid subpart in `bad`.
struct Decoded {
  char32_t cp;
  std::size_t len;  // 0 when invalid
  std::size_t bad;  // bytes to replace when invalid (>= 1)
};

// The first continuation byte's range is narrowed per lead byte: E0 needs A0..BF to refuse
// overlong forms, ED needs 80..9F to refuse surrogates, and F0 needs 90..BF and F4 needs 80..8F to
// stay within U+10FFFF.
Decoded decode_one(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // bad is k, the bytes taken so far; for E2 82 41 the check fails at k=2, so E2 82 become one
    // replacement character and 41 is read next as ASCII.
    if (i + k >= s.size()) return {0, 0, k};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return {0, 0, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, 0};
}

// Decodes the last code point ending at s[end-1]; len 0 when invalid.
Decoded decode_last(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    const auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) != 0x80) {
      Decoded d = decode_one(s, start);
      // The lead byte's sequence must end exactly at end; a stray continuation byte after a
      // complete sequence, or a lead byte with too few bytes after it, counts as invalid and stops
      // trimming.
      if (d.len == end - start) return d;
      return {0, 0, 1};
    }
  }
  return {0, 0, 1};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII eight bytes at a time: most text on the hot paths is ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // Any byte with its high bit set ends the fast loop, and that word is then checked byte by
      // byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) { ++i; continue; }
    Decoded d = decode_one(bytes, i);
    if (d.len == 0) return false;
    i += d.len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) { out.push_back(bytes[i++]); continue; }
    Decoded d = decode_one(bytes, i);
    if (d.len == 0) {
      out.append("\xEF\xBF\xBD");
      i += d.bad;
    } else {
      out.append(bytes.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_one(s, i);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    Decoded d = decode_last(s, end);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    end -= d.len;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_ascii_white_space(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value*10+digit stays within max before computing it: with max 255 and value 25,
    // digit 5 gives 250/10=25 and is accepted as 255, while digit 6 gives 249/10=24 and refuses
    // 256.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void hex_encode_lower_into(std::span<const unsigned char> bytes, std::span<unsigned char> out) {
  // Stops when out has no room for both digits of the next byte, so a short out receives only the
  // bytes that fit whole.
  for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < out.size(); ++i) {
    out[2 * i] = static_cast<unsigned char>(kLowerHexDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(kLowerHexDigits[bytes[i] & 0x0F]);
  }
}

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace tolmak::text
