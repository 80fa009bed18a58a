/*
 * Builds ValidationIssue values, the dotted and bracketed paths that locate them, and the field
 * rules validators run on parsed JSON. Each rule returns either the checked value or one issue,
 * and formats the issue path only when the check fails. require_non_empty_string_field chains
 * require_field and require_non_empty_string, and optional_string_field wraps the latter. Texts
 * returned by the rules are views into the examined value, so they must not outlive it.
 */
#include "protocol/validation_issue.hpp"

#include <utility>

#include "common/text.hpp"

namespace tolmak::protocol {

// The four constructors build the same three-field issue and differ only in which argument is
// moved in rather than copied.
ValidationIssue new_validation_issue(std::string_view code, std::string_view path, std::string_view message) {
  return ValidationIssue{std::string(code), std::string(path), std::string(message)};
}

ValidationIssue new_validation_issue_owned_message(std::string_view code, std::string_view path,
                                                   std::string message) {
  return ValidationIssue{std::string(code), std::string(path), std::move(message)};
}

ValidationIssue new_validation_issue_owned_path(std::string_view code, std::string path, std::string_view message) {
  return ValidationIssue{std::string(code), std::move(path), std::string(message)};
}

ValidationIssue new_validation_issue_cloned_path(std::string_view code, const std::string& path,
                                                 std::string_view message) {
  return ValidationIssue{std::string(code), path, std::string(message)};
}

json::Ordered to_json(const ValidationIssue& issue) {
  json::Ordered out = json::Ordered::object();
  out["code"] = issue.code;
  out["path"] = issue.path;
  out["message"] = issue.message;
  return out;
}

std::string serialize_validation_issue(const ValidationIssue& issue) { return json::dump_compact(to_json(issue)); }

// Example: parent "$.messages[2]" and key "role" give "$.messages[2].role"; the reserve covers the
// exact final length.
std::string child_path(std::string_view parent, std::string_view key) {
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).push_back('.');
  out.append(key);
  return out;
}

std::string element_path(std::string_view parent, std::size_t index) {
  std::string out;
  // 22 bytes cover the two brackets plus the 20 decimal digits of the largest 64-bit index;
  // element_path("$.messages", 2) gives "$.messages[2]".
  out.reserve(parent.size() + 22);
  out.append(parent).push_back('[');
  out.append(std::to_string(index)).push_back(']');
  return out;
}

ValidationIssue expected_object_issue(std::string_view path) {
  return new_validation_issue("invalid_type", path, kExpectedObject);
}

ValidationIssue expected_array_issue(std::string_view path) {
  return new_validation_issue("invalid_type", path, kExpectedArray);
}

std::expected<const json::Value*, ValidationIssue> require_field(const json::Value& object, std::string_view key,
                                                                 std::string_view parent) {
  // On success the pointer refers into `object`, so it stays valid only while `object` does; the
  // issue path is formatted only on failure.
  if (const json::Value* found = json::find(object, key)) return found;
  return std::unexpected(
      new_validation_issue_owned_path("missing_field", child_path(parent, key), "required field is missing"));
}

std::expected<std::string_view, ValidationIssue> require_non_empty_string(const json::Value& value,
                                                                          std::string_view path) {
  const std::optional<std::string_view> s = json::string_of(value);
  // The type is checked before blankness, so 5 gives invalid_type while "  " gives invalid_value.
  if (!s) return std::unexpected(new_validation_issue("invalid_type", path, "expected a string"));
  if (text::is_blank(*s)) return std::unexpected(new_validation_issue("invalid_value", path, "string must not be empty"));
  return *s;
}

std::expected<std::string_view, ValidationIssue> require_non_empty_string_field(const json::Value& object,
                                                                                std::string_view key,
                                                                                std::string_view parent) {
  auto field = require_field(object, key, parent);
  // The missing_field issue is moved out unchanged, so a missing key is reported as missing_field
  // and never reaches the string check.
  if (!field) return std::unexpected(std::move(field.error()));
  return require_non_empty_string(**field, child_path(parent, key));
}

std::expected<std::optional<std::string_view>, ValidationIssue> optional_string_field(const json::Value* value,
                                                                                      std::string_view path) {
  // Only absence and JSON null count as unset: a blank string is still refused with invalid_value
  // rather than read as nullopt.
  if (value == nullptr || value->is_null()) return std::optional<std::string_view>{};
  auto s = require_non_empty_string(*value, path);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string_view>{*s};
}

std::expected<std::uint64_t, ValidationIssue> require_non_negative_integer(const json::Value& value,
                                                                           std::string_view path) {
  // Only the reader's unsigned kind counts: negatives, fractions, exponents
  // and values past 2^64-1 (held as floating point) are all refused.
  if (!json::is_unsigned(value)) {
    return std::unexpected(new_validation_issue("invalid_type", path, "expected a non-negative integer"));
  }
  return value.get<std::uint64_t>();
}

std::expected<std::uint64_t, ValidationIssue> optional_total_tokens(std::string_view prefix, const json::Value& value) {
  // Same test as require_non_negative_integer, but the path is always prefix + ".total_tokens",
  // e.g. "usage.total_tokens" for the prefix "usage", and it is formatted only on failure.
  if (!json::is_unsigned(value)) {
    return std::unexpected(new_validation_issue_owned_path("invalid_type", child_path(prefix, "total_tokens"),
                                                           "expected a non-negative integer"));
  }
  return value.get<std::uint64_t>();
}

}  // namespace tolmak::protocol
