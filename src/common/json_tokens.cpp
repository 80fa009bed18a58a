#include "common/json_tokens.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/json_scan.hpp"

namespace tolmak::json::tokens {
namespace {

// Escaped bodies at least this long get their room reserved once, so a huge
// string is never copied through repeated growth while it is decoded.
constexpr std::size_t kReserveDecodedAbove = 4096;

int hex_digit(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int read_hex4(const Byte* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

// The closing quote of the body starting at `p` (a quote not escaped by an
// odd run of backslashes), or `end`. Each backslash is looked at once per
// quote that follows its run, so the search is linear.
const Byte* find_closing_quote(const Byte* p, const Byte* end) {
  const Byte* start = p;
  while (p != end) {
    const auto* quote = static_cast<const Byte*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return end;
    std::size_t backslashes = 0;
    for (const Byte* b = quote; b != start && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return quote;
    p = quote + 1;
  }
  return end;
}

// A number literal that is not a plain integer of its kind: parsed as a
// double, correctly rounded like strtod. Out-of-range results go through
// strtod itself (with the locale's decimal point, as nlohmann does) so that
// underflow gives the same signed zero; overflow is refused as nlohmann does.
std::optional<double> read_double(const char* first, const char* last) {
  double value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc() && result.ptr == last) return std::isfinite(value) ? std::optional(value) : std::nullopt;
  std::string token(first, last);
  if (const std::lconv* conv = std::localeconv(); conv != nullptr && conv->decimal_point != nullptr &&
                                                  conv->decimal_point[0] != '\0' && conv->decimal_point[0] != '.') {
    for (char& c : token) {
      if (c == '.') c = conv->decimal_point[0];
    }
  }
  value = std::strtod(token.c_str(), nullptr);
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

}  // namespace

bool read_string(const Byte*& p, const Byte* end, std::string* out) {
  // Runs without escapes are copied once, at the end or when an escape needs
  // the text decoded.
  const Byte* run = p;
  bool decoded = false;  // `out` already holds the text before `run`
  for (;;) {
    p = scan::find_special(p, end);
    if (p == end) return false;
    const Byte c = *p;
    if (c == '"') {
      if (out != nullptr) {
        if (decoded) {
          out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        } else {
          out->assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        }
      }
      ++p;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t n = scan::utf8_sequence_length(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    if (c < 0x20) return false;
    // A backslash: flush the run, then decode the escape.
    if (out != nullptr) {
      if (decoded) {
        out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      } else {
        out->assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        // The decoded text is never longer than the body.
        const auto body = static_cast<std::size_t>(find_closing_quote(p, end) - run);
        if (body >= kReserveDecodedAbove) out->reserve(body);
      }
    }
    decoded = true;
    ++p;
    if (p == end) return false;
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
        if (out != nullptr) *out += static_cast<char>(p[-1]);
        break;
      case 'b': if (out != nullptr) *out += '\b'; break;
      case 'f': if (out != nullptr) *out += '\f'; break;
      case 'n': if (out != nullptr) *out += '\n'; break;
      case 'r': if (out != nullptr) *out += '\r'; break;
      case 't': if (out != nullptr) *out += '\t'; break;
      case 'u': {
        if (end - p < 4) return false;
        const int first = read_hex4(p);
        if (first < 0) return false;
        p += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(first);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
          const int second = read_hex4(p + 2);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (out != nullptr) append_utf8(*out, cp);
        break;
      }
      default: return false;
    }
    run = p;
  }
}

std::optional<Number> read_number(const Byte*& p, const Byte* end) {
  const Byte* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || !is_digit(*p)) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      overflow = overflow || __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                 __builtin_add_overflow(magnitude, digit, &magnitude);
      ++p;
    }
  }
  bool integral = true;
  if (p != end && *p == '.') {
    integral = false;
    ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return std::nullopt;
    while (p != end && is_digit(*p)) ++p;
  }
  Number number;
  if (integral && !overflow) {
    if (!negative) {
      number.kind = Number::Kind::Unsigned;
      number.unsigned_value = magnitude;
      return number;
    }
    if (magnitude <= (std::uint64_t{1} << 63)) {
      // Two's complement wrap gives INT64_MIN for 2^63 and 0 for "-0".
      number.kind = Number::Kind::Negative;
      number.negative_value = static_cast<std::int64_t>(0 - magnitude);
      return number;
    }
  }
  // Fractions, exponents and integers too large for their kind.
  const auto value = read_double(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p));
  if (!value) return std::nullopt;
  number.kind = Number::Kind::Float;
  number.float_value = *value;
  return number;
}

}  // namespace tolmak::json::tokens
