// JSON reading and writing on nlohmann-json.
//
// `Value` keeps object keys sorted (values built in code are written with
// sorted keys); `Ordered` keeps insertion order (records with a declared key
// order). Numbers keep nlohmann's three kinds: unsigned integer, negative
// integer, floating point. Parsing never throws and never recurses without
// bound; writing never throws, whatever bytes the strings hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolmak::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

enum class ParseError {
  Invalid,       // not one complete JSON text (syntax, invalid UTF-8 in a string, trailing bytes)
  TooDeep,       // more than kMaxDepth nested arrays/objects
  ByteOrderMark, // the text starts with EF BB BF
  DuplicateKey,  // an object repeats a key its options refuse
};

// One step from the root to a nested value: a member of an object or an
// element of an array.
struct PathStep {
  bool is_index = false;
  std::size_t index = 0;  // when is_index
  std::string_view key;   // otherwise; valid only during the call it is passed to

  // A record field read from either form: the member `name` or the element at `position`.
  bool is_field(std::string_view name, std::size_t position) const {
    return is_index ? index == position : key == name;
  }
};

// Asked for each key that its object already holds, with the path from the
// root to that object: true refuses the text as DuplicateKey, false lets the
// later value win.
using DuplicateKeyRule = std::function<bool(std::span<const PathStep> object, std::string_view key)>;

// The rule that refuses a repeated key in any object.
bool refuse_every_duplicate(std::span<const PathStep> object, std::string_view key);

struct ParseOptions {
  DuplicateKeyRule duplicate_keys;  // none: the later value of a repeated key wins
  std::size_t max_depth = kMaxDepth;
};

std::string_view describe(ParseError error);

// Parses exactly one JSON text (surrounding JSON white space allowed), with
// nlohmann's acceptance rules and number kinds, except that bytes after the
// value are refused even when the first of them is NUL (nlohmann would stop
// reading there).
std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options = {});
// The same, keeping object keys in document order.
std::expected<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options = {});

// Compact form, no spaces; `Value` objects come out with sorted keys.
std::string dump_compact(const Value& value);
std::string dump_compact(const Ordered& value);
// Appends exactly the bytes of dump_compact(value) to `out`.
void append_compact(std::string& out, const Value& value);
void append_compact(std::string& out, const Ordered& value);
// Appends `text` as a JSON string, exactly as append_compact writes a string value.
void append_string(std::string& out, std::string_view text);
// The number of bytes append_string(out, text) appends.
std::size_t string_size(std::string_view text);
// Two-space indented form with ": " after keys and "\n" line ends, no final newline.
std::string dump_pretty(const Ordered& value);
std::string dump_pretty(const Value& value);

// A record field that may be absent: its value, or null.
template <typename T>
Ordered value_or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// Number kinds as the validators see them.
inline bool is_unsigned(const Value& v) { return v.is_number_unsigned(); }
inline bool is_unsigned(const Ordered& v) { return v.is_number_unsigned(); }

// Object member lookup by exact key; nullptr when absent or when `object` is not an object.
const Value* find(const Value& object, std::string_view key);
const Ordered* find(const Ordered& object, std::string_view key);

// The text of a string value, or nullopt for any other type.
std::optional<std::string_view> string_of(const Value& v);
std::optional<std::string_view> string_of(const Ordered& v);

}  // namespace tolmak::json
