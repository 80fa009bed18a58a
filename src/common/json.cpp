/*
 * Implements the small JSON helpers: error texts, compact and pretty dumps, and member and string
 * lookups for both key orders. Compact output goes through append_compact; pretty output uses
 * nlohmann's own dump, replacing invalid UTF-8 instead of throwing.
 */
#include "common/json.hpp"

namespace tolmak::json {
namespace {

template <typename J>
std::string dump_as(const J& value, int indent) {
  // error_handler_t::replace writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

template <typename J>
const J* find_in(const J& object, std::string_view key) {
  // Checked first so that a non-object gives nullptr, just as a missing key does.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::Invalid: return "not valid JSON";
    case ParseError::TooDeep: return "JSON nesting is too deep";
    case ParseError::ByteOrderMark: return "JSON text starts with a byte order mark";
    case ParseError::DuplicateKey: return "JSON object repeats a key";
  }
  // Reached only for a value outside the four enumerators; it falls back to the generic text.
  return "not valid JSON";
}

std::string dump_compact(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}
std::string dump_compact(const Ordered& value) {
  std::string out;
  append_compact(out, value);
  return out;
}
std::string dump_pretty(const Ordered& value) { return dump_as(value, 2); }
std::string dump_pretty(const Value& value) { return dump_as(value, 2); }

const Value* find(const Value& object, std::string_view key) { return find_in(object, key); }
const Ordered* find(const Ordered& object, std::string_view key) { return find_in(object, key); }

std::optional<std::string_view> string_of(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  // The view points into v's own string, so it lasts only while v lives unchanged.
  return std::string_view(v.get_ref<const std::string&>());
}
std::optional<std::string_view> string_of(const Ordered& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

}  // namespace tolmak::json
