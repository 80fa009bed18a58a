/*
 * Parses record JSON with repeated keys refused, and reads named fields from either an object or a
 * positional array. RecordFields::open checks the shape once and keeps a pointer to each field's
 * value in the order of `fields`, so the value passed to open must outlive the RecordFields.
 * operator[], text, u32 and u64 then look fields up by name and turn a wrong type or range into
 * English messages built through invalid_type and what_is.
 */
#include "provisioning/record_reader.hpp"

#include <limits>

namespace tolmak::provisioning {
namespace {

// One shared null serves absent optional fields and unknown names, so operator[] can return a
// reference without owning anything.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// Describes a value for messages: an unsigned 5 gives "integer `5`", and a string is shown quoted
// as dump_compact writes it.
std::string what_is(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::Value::value_t::number_float: return "floating point `" + json::dump_compact(v) + "`";
    case json::Value::value_t::string: return "string " + json::dump_compact(v);
    case json::Value::value_t::array: return "sequence";
    default: return "map";
  }
}

template <typename T>
std::expected<T, std::string> unsigned_of(const json::Value& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected));
    }
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " +
                           std::string(expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return "invalid type: " + what_is(value) + ", expected " + std::string(expected);
}

std::expected<json::Value, std::string> parse_record_text(std::string_view text) {
  std::string repeated;
  json::ParseOptions options;
  // The parser fills `repeated` with the offending key, which is then used in the duplicate-field
  // message.
  options.reject_duplicate_keys = true;
  options.duplicate_key = &repeated;
  auto parsed = json::parse(text, options);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == json::ParseError::DuplicateKey) return std::unexpected("duplicate field `" + repeated + "`");
  return std::unexpected(std::string(json::describe(parsed.error())));
}

std::expected<RecordFields, std::string> RecordFields::open(const json::Value& value, std::string_view record,
                                                            std::initializer_list<std::string_view> fields,
                                                            std::initializer_list<std::string_view> optional) {
  RecordFields r;
  r.names_.assign(fields.begin(), fields.end());
  r.values_.assign(fields.size(), nullptr);
  // For record "X" with four fields this reads "struct X with 4 elements"; it appears only in the
  // array length message.
  const std::string shape = "struct " + std::string(record) + " with " + std::to_string(fields.size()) + " elements";
  // The array form is positional: element i is field i, and the optional list does not apply, so
  // the length must match exactly.
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + shape);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) r.values_[i] = &value[i];
    return r;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct " + std::string(record)));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Value* member = json::find(value, r.names_[i]);
    if (member == nullptr) {
      bool may_miss = false;
      // An absent optional field keeps a null pointer, which operator[] turns into the shared
      // null.
      for (auto name : optional) may_miss = may_miss || name == r.names_[i];
      if (!may_miss) return std::unexpected("missing field `" + std::string(r.names_[i]) + "`");
    }
    r.values_[i] = member;
  }
  return r;
}

const json::Value& RecordFields::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // An unknown name also yields null, so text, u32 and u64 report it as an invalid type "null",
    // not as a separate error.
    if (names_[i] == name) return values_[i] ? *values_[i] : null_value();
  }
  return null_value();
}

std::expected<std::string, std::string> RecordFields::text(std::string_view name) const {
  const json::Value& v = (*this)[name];
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::uint32_t, std::string> RecordFields::u32(std::string_view name) const {
  return unsigned_of<std::uint32_t>((*this)[name], "u32");
}

std::expected<std::uint64_t, std::string> RecordFields::u64(std::string_view name) const {
  return unsigned_of<std::uint64_t>((*this)[name], "u64");
}

}  // namespace tolmak::provisioning
