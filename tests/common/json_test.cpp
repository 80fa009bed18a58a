/*
 * Tests the JSON parser and writer. It checks which inputs parse refuses and with which
 * ParseError, how number kinds are told apart, and whether object keys keep document order or are
 * sorted. It also checks the compact and pretty layouts, that append_string and string_size agree
 * byte for byte with dump_compact, and how find and string_of read members.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmak::json {
namespace {

// Builds an array nested depth levels deep; for example, nested(2) is "[[]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, RefusesWhatTheStoresMustNotTrust) {
  struct Case {
    std::string text;
    ParseOptions options;
    std::optional<ParseError> error;
  };
  // Duplicates pass by default; refuse_every_duplicate refuses them at any depth, even with equal
  // values, but the same key in two sibling objects is allowed. Depth 128 parses and 129 fails as
  // TooDeep. Trailing values, empty text, invalid UTF-8 and a trailing comma are all Invalid.
  const Case cases[] = {
      {R"({"a":1})", {}, std::nullopt},
      {"  [1, 2]\n", {}, std::nullopt},
      {"\xEF\xBB\xBF{}", {}, ParseError::ByteOrderMark},
      {R"({"a":1,"a":2})", {}, std::nullopt},
      {R"({"a":1,"a":2})", {.duplicate_keys = refuse_every_duplicate}, ParseError::DuplicateKey},
      {R"({"a":{"b":1,"b":1}})", {.duplicate_keys = refuse_every_duplicate}, ParseError::DuplicateKey},
      {R"([{"a":1},{"a":1}])", {.duplicate_keys = refuse_every_duplicate}, std::nullopt},
      {nested(128), {}, std::nullopt},
      {nested(129), {}, ParseError::TooDeep},
      {nested(100000), {}, ParseError::TooDeep},
      {"{} {}", {}, ParseError::Invalid},
      {"", {}, ParseError::Invalid},
      {"\"\xC3\x28\"", {}, ParseError::Invalid},
      {"[1,]", {}, ParseError::Invalid},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, c.options);
    if (c.error) {
      ASSERT_FALSE(v.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(v.error(), *c.error) << c.text.substr(0, 40);
    } else {
      EXPECT_TRUE(v.has_value()) << c.text.substr(0, 40);
    }
  }
}

TEST(JsonParse, DuplicateKeyKeepsLastValueWhenAllowed) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

TEST(JsonParse, TellsNumberKindsApart) {
  struct Case {
    const char* text;
    bool is_unsigned;
    Value::value_t type;
  };
  // The largest 64-bit unsigned value stays unsigned and one more falls back to a float. Negatives
  // become signed integers, and any fraction or exponent makes a float even when the value is
  // whole.
  const Case cases[] = {
      {"0", true, Value::value_t::number_unsigned},
      {"18446744073709551615", true, Value::value_t::number_unsigned},
      {"18446744073709551616", false, Value::value_t::number_float},
      {"-1", false, Value::value_t::number_integer},
      {"2.0", false, Value::value_t::number_float},
      {"1e2", false, Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(is_unsigned(*v), c.is_unsigned) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
}

TEST(JsonParse, OrderedKeepsDocumentOrder) {
  auto v = parse_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"b":1,"a":2})");
  auto sorted = parse(R"({"b":1,"a":2})");
  EXPECT_EQ(dump_compact(*sorted), R"({"a":2,"b":1})");
}

TEST(JsonWrite, PrettyLayoutAndInvalidUtf8NeverThrow) {
  Ordered o = Ordered::object();
  o["schemaVersion"] = 1;
  o["list"] = Ordered::array({1, 2});
  o["empty"] = Ordered::array();
  EXPECT_EQ(dump_pretty(o), "{\n  \"schemaVersion\": 1,\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": []\n}");

  // The invalid byte 0xFF is written as U+FFFD (EF BF BD) instead of throwing, and the valid bytes
  // around it are kept.
  Value bad = std::string("a\xFF" "b");
  EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD" "b\"");
}

// A string written on its own is byte for byte the string value written, and
// its size is known before writing (escapes, non-ASCII, invalid UTF-8).
TEST(JsonWrite, StringOnItsOwnAndItsSize) {
  const std::vector<std::string> texts = {"", "plain", "q\"b\\s/", "\b\f\n\r\t", std::string("\x01\x1f\0", 3),
                                          "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xFF" "b", "cut \xE4\xB8"};
  for (const std::string& text : texts) {
    std::string out = "x";
    append_string(out, text);
    EXPECT_EQ(out, "x" + dump_compact(Value(text))) << text;
    EXPECT_EQ(string_size(text), out.size() - 1) << text;
  }
}

TEST(JsonFind, ExactKeysOnlyOnObjects) {
  auto v = parse(R"({"model":"x","Model":"y"})");
  ASSERT_TRUE(v);
  ASSERT_NE(find(*v, "model"), nullptr);
  EXPECT_EQ(string_of(*find(*v, "model")), "x");
  EXPECT_EQ(find(*v, "MODEL"), nullptr);
  EXPECT_EQ(find(Value::array(), "model"), nullptr);
  EXPECT_EQ(string_of(Value(5)), std::nullopt);
}

}  // namespace
}  // namespace tolmak::json
