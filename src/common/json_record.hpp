// Reading typed records out of parsed JSON, the one way every stored record
// and command argument is read. A record is a field table: each field has a
// name, whether an object may leave it out, and how its value is read into
// the record under construction. Failures are English reasons in the wording
// of a typed-record reader ("missing field `x`", "invalid type: integer `5`,
// expected a string"); callers decide whether anyone sees them.
// Field tables are built once and read only; a read owns nothing beyond the
// record it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tolmak::json {

using Reason = std::string;

// What a value is, in a reason: null, boolean `true`, integer `5`, floating
// point `1.5` (shortest digits, "1e30" for large exponents), string "x"
// (quoted, control characters escaped), sequence, map.
std::string describe_value(const Value& value);

Reason invalid_type(const Value& found, std::string_view expected);  // "invalid type: {}, expected {}"

// One JSON text holding one record: a key repeated where `duplicates` refuses
// it fails with "duplicate field `{key}`", any other parse failure with its
// description.
std::expected<Value, Reason> parse_record_text(std::string_view text, DuplicateKeyRule duplicates);

// --- values -------------------------------------------------------------------

std::expected<std::string, Reason> read_text(const Value& value);   // "a string"
std::expected<bool, Reason> read_boolean(const Value& value);       // "a boolean"

// A JSON integer that fits the width; reasons name the width ("u32").
std::expected<std::uint8_t, Reason> read_u8(const Value& value);
std::expected<std::uint16_t, Reason> read_u16(const Value& value);
std::expected<std::uint32_t, Reason> read_u32(const Value& value);
std::expected<std::uint64_t, Reason> read_u64(const Value& value);

// The names of an enumeration in declared order, and how it may be written.
struct Variants {
  std::span<const std::string_view> names;
  std::string_view expected;     // the expectation named when the value has another type
  bool unit_object_form = true;  // {"name": null} accepted beside "name"
};

// One of the variant names, as its position in `variants.names`.
std::expected<std::size_t, Reason> read_variant(const Value& value, const Variants& variants);

// An enumeration whose `variants.names` list its enumerators in declared
// order: the enumerator whose name was given.
template <typename Enum>
std::expected<Enum, Reason> read_enumerator(const Value& value, const Variants& variants) {
  auto position = read_variant(value, variants);
  if (!position) return std::unexpected(std::move(position.error()));
  return static_cast<Enum>(*position);
}

// --- records ------------------------------------------------------------------

enum class UnknownKeys { Skip, Refuse };  // Refuse: "unknown field `{}`"

// How a record may be written and how its reasons name it ("struct X").
struct RecordShape {
  std::string_view name;
  UnknownKeys unknown_keys = UnknownKeys::Skip;
  bool array_form = true;  // the values in declared order, as a JSON array
};

template <typename Record>
struct Field {
  std::string_view name;
  bool required = true;  // only the object form may leave a field out
  std::function<std::expected<void, Reason>(const Value&, Record&)> read;
};

Reason missing_field(std::string_view name);  // "missing field `{}`"
Reason unknown_field(std::string_view name);  // "unknown field `{}`"
Reason invalid_length(std::size_t count, std::string_view expected);  // "invalid length {}, expected {}"
Reason record_of_length(std::string_view name, std::size_t fields);  // "struct X with N elements"

// Object form: the members in the order the object keeps them (ascending
// key bytes), each known one read at once, unknown ones by the shape's
// policy; then the first required field missing, in declared order. Array
// form: element i into field i; a short array fails at its first missing
// element ("invalid length {n}, expected struct X with {N} elements"), a long
// one after every field was read ("invalid length {n}, expected fewer
// elements in array"). Anything else: "invalid type: ..., expected struct X".
template <typename Record>
std::expected<Record, Reason> read_record(const Value& value, const RecordShape& shape,
                                          std::span<const Field<Record>> fields) {
  Record record{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != it.key()) ++i;
      if (i == fields.size()) {
        if (shape.unknown_keys == UnknownKeys::Refuse) return std::unexpected(unknown_field(it.key()));
        continue;
      }
      if (auto read = fields[i].read(it.value(), record); !read) return std::unexpected(std::move(read.error()));
      seen[i] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].name));
    }
    return record;
  }
  if (value.is_array() && shape.array_form) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) return std::unexpected(invalid_length(i, record_of_length(shape.name, fields.size())));
      if (auto read = fields[i].read(value[i], record); !read) return std::unexpected(std::move(read.error()));
    }
    if (value.size() > fields.size()) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(shape.name)));
}

// A record from one JSON text: parse_record_text, then read_record.
template <typename Record>
std::expected<Record, Reason> read_record_text(std::string_view text, DuplicateKeyRule duplicates,
                                               const RecordShape& shape, std::span<const Field<Record>> fields) {
  auto root = parse_record_text(text, std::move(duplicates));
  if (!root) return std::unexpected(std::move(root.error()));
  return read_record<Record>(*root, shape, fields);
}

// Whether `key` names one of `fields` (for rules about repeated keys).
template <typename Record>
bool is_field_name(std::span<const Field<Record>> fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.name == key) return true;
  }
  return false;
}

// A field whose value `reader` turns into the member's type.
template <typename Record, typename Member, typename Reader>
Field<Record> field(std::string_view name, Member Record::*member, Reader reader, bool required = true) {
  return {name, required, [member, reader](const Value& v, Record& r) -> std::expected<void, Reason> {
            auto read = reader(v);
            if (!read) return std::unexpected(std::move(read.error()));
            r.*member = Member(std::move(*read));
            return {};
          }};
}

// A field that may be absent or null (nothing), or else read by `reader`.
template <typename Record, typename T, typename Reader>
Field<Record> nullable_field(std::string_view name, std::optional<T> Record::*member, Reader reader) {
  return {name, false, [member, reader](const Value& v, Record& r) -> std::expected<void, Reason> {
            if (v.is_null()) {
              (r.*member).reset();
              return {};
            }
            auto read = reader(v);
            if (!read) return std::unexpected(std::move(read.error()));
            r.*member = T(std::move(*read));
            return {};
          }};
}

// A JSON array read element by element with `reader`.
template <typename T, typename Reader>
std::expected<std::vector<T>, Reason> read_sequence(const Value& value, Reader reader) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Value& element : value) {
    auto read = reader(element);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(T(std::move(*read)));
  }
  return out;
}

}  // namespace tolmak::json
