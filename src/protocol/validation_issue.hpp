// One validation failure (code, path, message), the path notation and the
// field rules every validator shares.
//
// An issue owns its three texts and is a plain value. The field rules are
// pure: they never change the value they examine, and texts they return view
// into that value (valid as long as the examined value lives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tolmak::protocol {

struct ValidationIssue {
  std::string code;     // snake_case kind, e.g. "missing_field"
  std::string path;     // "$.messages[2].role", "sse.data[0].usage", "function.arguments", a label
  std::string message;  // short lower-case English phrase, no final full stop

  bool operator==(const ValidationIssue&) const = default;
};

// Fixed texts copied in.
ValidationIssue new_validation_issue(std::string_view code, std::string_view path, std::string_view message);
// A freshly formatted message taken over without a copy.
ValidationIssue new_validation_issue_owned_message(std::string_view code, std::string_view path, std::string message);
// A freshly formatted path taken over without a copy.
ValidationIssue new_validation_issue_owned_path(std::string_view code, std::string path, std::string_view message);
// A path the caller still needs afterwards, copied.
ValidationIssue new_validation_issue_cloned_path(std::string_view code, const std::string& path,
                                                 std::string_view message);

// {"code":..,"path":..,"message":..} in that order.
json::Ordered to_json(const ValidationIssue& issue);
// The same written compactly.
std::string serialize_validation_issue(const ValidationIssue& issue);

// Path notation: parent + "." + key, and parent + "[" + index + "]".
std::string child_path(std::string_view parent, std::string_view key);
std::string element_path(std::string_view parent, std::size_t index);

// Shared issue texts for shape checks.
inline constexpr std::string_view kExpectedObject = "expected a JSON object";
inline constexpr std::string_view kExpectedArray = "expected a JSON array";

ValidationIssue expected_object_issue(std::string_view path);
ValidationIssue expected_array_issue(std::string_view path);

// --- Field rules ----------------------------------------------------------

// The value under `key` of `object` (null included). A missing key, or an
// `object` that is not an object, gives
// ("missing_field", parent + "." + key, "required field is missing").
// The pointer is never null on success.
std::expected<const json::Value*, ValidationIssue> require_field(const json::Value& object, std::string_view key,
                                                                 std::string_view parent);

// A string that is not blank (Unicode White_Space); returned untrimmed.
// Not a string: ("invalid_type", path, "expected a string");
// blank: ("invalid_value", path, "string must not be empty").
std::expected<std::string_view, ValidationIssue> require_non_empty_string(const json::Value& value,
                                                                          std::string_view path);

// require_field under `parent`, then require_non_empty_string at parent + "." + key.
std::expected<std::string_view, ValidationIssue> require_non_empty_string_field(const json::Value& object,
                                                                                std::string_view key,
                                                                                std::string_view parent);

// Absent (nullptr) or null gives nullopt; otherwise as require_non_empty_string.
std::expected<std::optional<std::string_view>, ValidationIssue> optional_string_field(const json::Value* value,
                                                                                      std::string_view path);

// A number held as an unsigned integer (digits only, fits 64 bits); anything
// else: ("invalid_type", path, "expected a non-negative integer").
std::expected<std::uint64_t, ValidationIssue> require_non_negative_integer(const json::Value& value,
                                                                           std::string_view path);

// As require_non_negative_integer at prefix + ".total_tokens".
std::expected<std::uint64_t, ValidationIssue> optional_total_tokens(std::string_view prefix, const json::Value& value);

}  // namespace tolmak::protocol
