// Test helpers: JSON literals and readable failure output for issues.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

inline void PrintTo(const ValidationIssue& issue, std::ostream* os) { *os << serialize_validation_issue(issue); }

namespace test {

// Parses a JSON literal of a test table; a typo in the table fails loudly.
inline json::Value parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "test literal is not JSON: " << text;
    return json::Value();
  }
  return std::move(*parsed);
}

struct ExpectedIssue {
  ExpectedIssue() = default;
  ExpectedIssue(std::string_view c, std::string_view p, std::string_view m) : code(c), path(p), message(m) {}

  std::string code;
  std::string path;
  std::string message;

  ValidationIssue issue() const { return new_validation_issue(code, path, message); }
};

// The issue of a failed result, or a placeholder that never matches.
template <typename T>
ValidationIssue issue_of(const std::expected<T, ValidationIssue>& result) {
  if (result) return ValidationIssue{"<no issue>", "", ""};
  return result.error();
}

inline ValidationIssue issue_of(const std::optional<ValidationIssue>& result) {
  return result.value_or(ValidationIssue{"<no issue>", "", ""});
}

}  // namespace test
}  // namespace tolmak::protocol
