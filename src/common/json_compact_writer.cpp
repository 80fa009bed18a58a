// json::append_compact: the bytes of nlohmann's compact dump (no spaces,
// error_handler_t::replace, non-ASCII kept), appended straight to a string.
// Plain runs of a string are copied in bulk; a string holding invalid UTF-8,
// and the kinds a parse never yields (binary, discarded), go through
// nlohmann's own dump so the replacement rules stay its own.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/json_scan.hpp"
#include "common/text.hpp"

// Float digits come from nlohmann's internal to_chars, which carries no
// stability promise between releases; the writer must give the bytes of
// nlohmann's dump exactly, so it is tied to the release it was checked
// against (the differential tests and fuzz target compare the two). Recheck
// them when moving to another release.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 &&
                  NLOHMANN_JSON_VERSION_PATCH == 2,
              "json_compact_writer relies on nlohmann::detail::to_chars of nlohmann-json 3.11.2");

namespace tolmak::json {
namespace {

using Byte = unsigned char;

// The rare values the fast path leaves alone, through nlohmann's public dump.
template <typename J>
void append_with_nlohmann(std::string& out, const J& value) {
  out += value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Escapes a valid UTF-8 body into `out`; false (with `out` partly written)
// at the first ill-formed sequence.
bool append_escaped_body(std::string& out, std::string_view text) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  const Byte* run = p;
  for (;;) {
    p = scan::find_special(p, end);
    if (p == end) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      return true;
    }
    const Byte c = *p;
    if (c >= 0x80) {
      const std::size_t n = scan::utf8_sequence_length(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', text::kLowerHexDigits[c >> 4], text::kLowerHexDigits[c & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
    ++p;
    run = p;
  }
}

template <typename J>
void append_string(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out += '"';
  if (append_escaped_body(out, text)) {
    out += '"';
    return;
  }
  out.resize(mark);
  append_with_nlohmann(out, J(std::string(text)));
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  char buffer[64];
  const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

template <typename J>
void append_value(std::string& out, const J& value) {
  switch (value.type()) {
    case J::value_t::null: out.append("null", 4); return;
    case J::value_t::boolean:
      if (value.template get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case J::value_t::number_integer:
      append_integer(out, value.template get<typename J::number_integer_t>());
      return;
    case J::value_t::number_unsigned:
      append_integer(out, value.template get<typename J::number_unsigned_t>());
      return;
    case J::value_t::number_float: append_float(out, value.template get<typename J::number_float_t>()); return;
    case J::value_t::string:
      append_string<J>(out, value.template get_ref<const typename J::string_t&>());
      return;
    case J::value_t::array: {
      const auto& array = value.template get_ref<const typename J::array_t&>();
      out += '[';
      bool first = true;
      for (const J& element : array) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case J::value_t::object: {
      const auto& object = value.template get_ref<const typename J::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out += ',';
        first = false;
        append_string<J>(out, key);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case J::value_t::binary:
    case J::value_t::discarded: append_with_nlohmann(out, value); return;
  }
}

// The size of the escaped body of valid UTF-8 text, or nothing at the first
// ill-formed sequence.
std::optional<std::size_t> escaped_body_size(std::string_view text) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  std::size_t size = text.size();
  for (;;) {
    p = scan::find_special(p, end);
    if (p == end) return size;
    const Byte c = *p;
    if (c >= 0x80) {
      const std::size_t n = scan::utf8_sequence_length(p, end);
      if (n == 0) return std::nullopt;
      p += n;
      continue;
    }
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    size += short_escape ? 1 : 5;
    ++p;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) { append_string<Value>(out, text); }

std::size_t string_size(std::string_view text) {
  if (const auto body = escaped_body_size(text)) return *body + 2;
  std::string written;
  append_string<Value>(written, text);
  return written.size();
}

void append_compact(std::string& out, const Value& value) { append_value(out, value); }
void append_compact(std::string& out, const Ordered& value) { append_value(out, value); }

}  // namespace tolmak::json
