// Reading a stored or embedded record from JSON: an object with exact,
// case-sensitive keys (unknown keys skipped), or an array of the values in
// field order. Failures are English descriptions that name the record the way
// a reader of typed records does ("missing field `x`", "invalid length 3,
// expected struct X with 4 elements"); they reach logs and tests, not users.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolmak::provisioning {

// JSON text of one value, white space around it allowed; a repeated key
// anywhere is refused with "duplicate field `{key}`".
std::expected<json::Value, std::string> parse_record_text(std::string_view text);

class RecordFields {
 public:
  // `record` is the name used in texts ("OnlineAssetsManifest"); `optional`
  // lists fields an object may leave out (an array must hold every value).
  static std::expected<RecordFields, std::string> open(const json::Value& value, std::string_view record,
                                                      std::initializer_list<std::string_view> fields,
                                                      std::initializer_list<std::string_view> optional = {});

  // The value of field `name`; null when an optional field is absent.
  const json::Value& operator[](std::string_view name) const;

  std::expected<std::string, std::string> text(std::string_view name) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view name) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view name) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const json::Value*> values_;
};

// "invalid type: {what the value is}, expected {expected}"
std::string invalid_type(const json::Value& value, std::string_view expected);

}  // namespace tolmak::provisioning
