/*
 * Turns parsed JSON into typed record fields and, on failure, into English reason strings in one
 * fixed wording. parse_record_text parses with the shared parser and maps a refused repeated key
 * to a "duplicate field" reason naming that key. The read_* functions check one value's type and
 * range, describing a wrong value through describe_value, which renders floats with format_float
 * and strings with quote. read_variant maps a variant name, given as a string or, when allowed, as
 * a one-key object with a null value, to its position in the Variants list.
 */
#include "common/json_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolmak::json {
namespace {

// Shortest round-trip digits, laid out the way reasons show floating point
// numbers: plain notation for moderate exponents, "1e30" / "1.234e33" /
// "1e-7" otherwise, and always a decimal point or exponent.
std::string format_float(double v) {
  // NaN and the infinities get fixed words, and NaN loses its sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // The sign is written first and the rest works on the magnitude, so -0.0 comes out as "-0.0".
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that round-trip, e.g. 1234.5
  // as "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // from_chars refuses a leading '+', so it is skipped; a '-' exponent is parsed as it stands.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // value = 0.d1d2... * 10^kk
  const int length = static_cast<int>(digits.size());
  // kk counts the digits before the decimal point and k the zeros needed after all the digits: for
  // 1234.5, digits "12345" and exp10 3 give kk 4 and k -1, which takes the second branch: "1234" +
  // "." + "5".
  const int kk = exp10 + 1;
  const int k = kk - length;
  // Whole numbers up to 16 digits: 100.0 gives digits "1", kk 3, k 2, so "1" + "00" + ".0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string as a debug-quoted literal: quotes, backslashes and control
// characters escaped, everything else as it stands.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[16];
          // Other control bytes become a brace escape in unpadded lowercase hex; bytes from 0x80
          // up are copied unchanged, with no UTF-8 check.
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string in_backquotes(std::string_view text) { return "`" + std::string(text) + "`"; }

Reason invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

Reason duplicate_field(std::string_view name) { return "duplicate field " + in_backquotes(name); }

// The expectation of an unknown variant: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names) {
  if (names.size() == 1) return in_backquotes(names[0]);
  if (names.size() == 2) return in_backquotes(names[0]) + " or " + in_backquotes(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += in_backquotes(names[i]);
  }
  return out;
}

// A linear search: the first matching name gives its index, so a repeated name resolves to its
// first position.
std::expected<std::size_t, Reason> known_variant(std::string_view name, const Variants& variants) {
  for (std::size_t i = 0; i < variants.names.size(); ++i) {
    if (variants.names[i] == name) return i;
  }
  return std::unexpected("unknown variant " + in_backquotes(name) + ", expected " + expected_variants(variants.names));
}

}  // namespace

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return "integer " + in_backquotes(std::to_string(v.get<std::uint64_t>()));
    case Value::value_t::number_integer: return "integer " + in_backquotes(std::to_string(v.get<std::int64_t>()));
    case Value::value_t::number_float: return "floating point " + in_backquotes(format_float(v.get<double>()));
    case Value::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    // Objects, and any kind not listed above, are described as "map".
    default: return "map";
  }
}

Reason invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

Reason missing_field(std::string_view name) { return "missing field " + in_backquotes(name); }
Reason unknown_field(std::string_view name) { return "unknown field " + in_backquotes(name); }

Reason invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

// Passed to invalid_length, it gives e.g. "invalid length 2, expected struct Foo with 3 elements".
Reason record_of_length(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + " elements";
}

std::expected<Value, Reason> parse_record_text(std::string_view text, DuplicateKeyRule duplicates) {
  std::string repeated;
  ParseOptions options;
  if (duplicates) {
    // The wrapper asks the caller's rule and records only a key that the rule refuses; the capture
    // by reference holds because parse finishes inside this call.
    options.duplicate_keys = [&](std::span<const PathStep> object, std::string_view key) {
      if (!duplicates(object, key)) return false;
      repeated = key;
      return true;
    };
  }
  auto parsed = parse(text, std::move(options));
  if (parsed) return std::move(*parsed);
  // DuplicateKey comes only from the wrapper above, so repeated already holds the refused key.
  if (parsed.error() == ParseError::DuplicateKey) return std::unexpected(duplicate_field(repeated));
  return std::unexpected(std::string(describe(parsed.error())));
}

std::expected<std::string, Reason> read_text(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, Reason> read_boolean(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {

// A JSON integer no larger than `max`; `type` names the width in reasons.
std::expected<std::uint64_t, Reason> read_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  // Negative integers fail as an invalid value, while floats and other kinds fail as an invalid
  // type: -1 for u8 reads "invalid value: integer `-1`, expected u8".
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value("integer " + in_backquotes(std::to_string(n)), type));
    return n;
  }
  if (v.is_number_integer()) {
    return std::unexpected(invalid_value("integer " + in_backquotes(std::to_string(v.get<std::int64_t>())), type));
  }
  return std::unexpected(invalid_type(v, type));
}

template <typename T>
std::expected<T, Reason> read_width(const Value& v, std::string_view type) {
  // max comes from T, so 300 for u8 fails with "invalid value: integer `300`, expected u8"; any
  // value that passes fits T, so the cast below cannot narrow.
  auto n = read_unsigned(v, std::numeric_limits<T>::max(), type);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<T>(*n);
}

}  // namespace

std::expected<std::uint8_t, Reason> read_u8(const Value& v) { return read_width<std::uint8_t>(v, "u8"); }
std::expected<std::uint16_t, Reason> read_u16(const Value& v) { return read_width<std::uint16_t>(v, "u16"); }
std::expected<std::uint32_t, Reason> read_u32(const Value& v) { return read_width<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, Reason> read_u64(const Value& v) { return read_width<std::uint64_t>(v, "u64"); }

std::expected<std::size_t, Reason> read_variant(const Value& v, const Variants& variants) {
  if (v.is_string()) return known_variant(v.get_ref<const std::string&>(), variants);
  // The one-key object form, such as {"a": null}, is tried only when unit_object_form allows it;
  // otherwise an object falls through to invalid_type with variants.expected.
  if (v.is_object() && variants.unit_object_form) {
    if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto it = v.begin();
    auto position = known_variant(it.key(), variants);
    // An unknown name returns known_variant's reason unchanged, before the member's value is
    // looked at.
    if (!position) return position;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return position;
  }
  return std::unexpected(invalid_type(v, variants.expected));
}

}  // namespace tolmak::json
