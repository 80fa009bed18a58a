/*
 * Tests the pieces every validator builds on. These are the issue constructors, which take the
 * path and message as views, owned strings or copies, and the JSON form of an issue. They also
 * include the path helpers child_path and element_path. The rest are the field rules for required
 * fields, non-empty strings, optional strings and non-negative integers. Each rule returns the
 * value on success or a ValidationIssue with a code, the path of the offending value and a
 * message.
 */
#include "protocol/validation_issue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

using test::ExpectedIssue;
using test::issue_of;
using test::parse_json;

// All four constructors must produce equal issues from the same three texts, whichever way they
// take the path and message.
TEST(ValidationIssueTest, ConstructorsKeepTheThreeTexts) {
  const ValidationIssue expected{"missing_field", "$.messages[2].role", "required field is missing"};
  const std::string path = "$.messages[2].role";
  EXPECT_EQ(new_validation_issue("missing_field", path, "required field is missing"), expected);
  EXPECT_EQ(new_validation_issue_owned_message("missing_field", path, std::string("required field is missing")),
            expected);
  // Here the path is a temporary string, built as element_path("$.messages", 2) plus ".role",
  // which gives $.messages[2].role.
  EXPECT_EQ(new_validation_issue_owned_path("missing_field", element_path("$.messages", 2) + ".role",
                                            "required field is missing"),
            expected);
  EXPECT_EQ(new_validation_issue_cloned_path("missing_field", path, "required field is missing"), expected);
  // The lvalue path passed to the cloning constructor is unchanged afterwards.
  EXPECT_EQ(path, "$.messages[2].role");
}

// Fields come out in the order code, path, message, with quotes and line feeds inside the texts
// escaped.
TEST(ValidationIssueTest, SerializesInDeclaredOrder) {
  EXPECT_EQ(serialize_validation_issue(new_validation_issue("missing_field", "$.model", "required field is missing")),
            R"({"code":"missing_field","path":"$.model","message":"required field is missing"})");
  // Escaping stays standard JSON whatever the texts hold.
  EXPECT_EQ(serialize_validation_issue(new_validation_issue("c", "a\"b", "x\ny")),
            R"({"code":"c","path":"a\"b","message":"x\ny"})");
}

// child_path appends a dot and the key. element_path appends the index in brackets, with a
// multi-digit index written in full, as in sse.data[10].
TEST(ValidationIssueTest, PathNotation) {
  EXPECT_EQ(child_path("$", "model"), "$.model");
  EXPECT_EQ(child_path(element_path("$.choices", 0), "message"), "$.choices[0].message");
  EXPECT_EQ(element_path("sse.data", 10), "sse.data[10]");
}

// require_field reports only absence. A present null is returned and left to the type rules that
// follow, while a missing key is reported at the parent path joined with the key.
TEST(FieldRulesTest, RequireFieldAcceptsNullAndReportsMissingUnderParent) {
  const json::Value body = parse_json(R"({"model":null,"Messages":[]})");
  auto model = require_field(body, "model", "$");
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE((*model)->is_null());
  // A present null then fails the string rule, not the presence rule.
  EXPECT_EQ(issue_of(require_non_empty_string(**model, "$.model")),
            new_validation_issue("invalid_type", "$.model", "expected a string"));

  // Keys compare exactly: "Messages" does not satisfy "messages".
  EXPECT_EQ(issue_of(require_field(body, "messages", "$")),
            new_validation_issue("missing_field", "$.messages", "required field is missing"));
  // A parent that is not an object is treated as lacking the key, so an array reports
  // missing_field rather than a type issue.
  EXPECT_EQ(issue_of(require_field(parse_json("[1]"), "id", "$.data[0]")),
            new_validation_issue("missing_field", "$.data[0].id", "required field is missing"));
}

TEST(FieldRulesTest, RequireNonEmptyString) {
  struct Case {
    const char* json;
    std::optional<std::string_view> accepted;
    ExpectedIssue issue;
  };
  // Strings made only of whitespace count as empty, including ASCII control spaces and the Unicode
  // space characters listed. A string with any other character is returned as is, with its
  // surrounding spaces kept. Non-strings, null included, report invalid_type.
  const std::vector<Case> cases = {
      {R"(" hi ")", " hi ", {}},
      {R"("x")", "x", {}},
      {R"("\u3000a")", "\u3000a", {}},
      {R"("")", std::nullopt, {"invalid_value", "$.p", "string must not be empty"}},
      {R"("   ")", std::nullopt, {"invalid_value", "$.p", "string must not be empty"}},
      {R"(" \t\r\n\u000b\f")", std::nullopt, {"invalid_value", "$.p", "string must not be empty"}},
      {R"("\u3000")", std::nullopt, {"invalid_value", "$.p", "string must not be empty"}},
      {R"("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f")", std::nullopt,
       {"invalid_value", "$.p", "string must not be empty"}},
      {"5", std::nullopt, {"invalid_type", "$.p", "expected a string"}},
      {"null", std::nullopt, {"invalid_type", "$.p", "expected a string"}},
      {"[]", std::nullopt, {"invalid_type", "$.p", "expected a string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value value = parse_json(c.json);
    auto result = require_non_empty_string(value, "$.p");
    // Accepted cases compare the returned view, and refused ones compare the whole issue.
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.accepted);
    } else {
      EXPECT_EQ(issue_of(result), c.issue.issue());
    }
  }
}

TEST(FieldRulesTest, OptionalStringField) {
  const json::Value body = parse_json(R"({"null":null,"empty":"","num":5,"text":" t "})");
  // optional_string_field takes the pointer from json::find. An absent key and a null value both
  // give an empty optional, while present values follow the non-empty string rule.
  EXPECT_EQ(optional_string_field(json::find(body, "absent"), "$.absent").value(), std::nullopt);
  EXPECT_EQ(optional_string_field(json::find(body, "null"), "$.null").value(), std::nullopt);
  EXPECT_EQ(optional_string_field(json::find(body, "text"), "$.text").value(), std::optional<std::string_view>{" t "});
  EXPECT_EQ(issue_of(optional_string_field(json::find(body, "empty"), "$.empty")),
            new_validation_issue("invalid_value", "$.empty", "string must not be empty"));
  EXPECT_EQ(issue_of(optional_string_field(json::find(body, "num"), "$.num")),
            new_validation_issue("invalid_type", "$.num", "expected a string"));
}

TEST(FieldRulesTest, NonNegativeIntegerBounds) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> accepted;
  };
  // Only JSON integers from 0 up to the 64-bit unsigned maximum pass. One past that maximum fails,
  // as do -0, 2.0 and 1e2, although their values look whole. Strings, null and booleans fail with
  // the same issue.
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // past 64 bits: held as floating point
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"2.0", std::nullopt},
      {"1e2", std::nullopt},
      {R"("5")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value value = parse_json(c.json);
    auto result = require_non_negative_integer(value, "$.usage.prompt_tokens");
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.accepted);
    } else {
      EXPECT_EQ(issue_of(result),
                new_validation_issue("invalid_type", "$.usage.prompt_tokens", "expected a non-negative integer"));
    }
    // optional_total_tokens applies the same rule to a usage total. It takes the parent usage path
    // first and reports at that path plus .total_tokens.
    auto total = optional_total_tokens("sse.data[3].usage", value);
    if (c.accepted) {
      EXPECT_EQ(total, *c.accepted);
    } else {
      EXPECT_EQ(issue_of(total), new_validation_issue("invalid_type", "sse.data[3].usage.total_tokens",
                                                      "expected a non-negative integer"));
    }
  }
}

}  // namespace
}  // namespace tolmak::protocol
