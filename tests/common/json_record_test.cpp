/*
 * Tests the layer that reads records out of parsed JSON values. It covers how a found value is
 * described in error text, how unsigned numbers and enum variants are read, how a struct is filled
 * from a table of named fields under a RecordShape policy, and how whole texts are parsed under a
 * duplicate-key rule. Error strings are compared in full, so any change in their wording breaks
 * these tests.
 */
#include "common/json_record.hpp"

#include <array>

#include <gtest/gtest.h>

namespace tolmak::json {
namespace {

// Parses test input and reports a failure together with the offending text, but still returns a
// default Value so that the caller's own expectation runs and fails.
Value J(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(JsonRecord, DescribesWhatWasFound) {
  struct Case {
    const char* json;
    const char* description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-3", "integer `-3`"},
      {"2.0", "floating point `2.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.25", "floating point `-0.25`"},
      {"1e300", "floating point `1e300`"},
      {"1e30", "floating point `1e30`"},
      {"1.5e20", "floating point `1.5e20`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"0.0001", "floating point `0.0001`"},
      {"1e-7", "floating point `1e-7`"},
      {"\"x\"", "string \"x\""},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {R"("\u0001\u007f")", R"(string "\u{1}\u{7f}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_value(J(c.json)), c.description) << c.json;
}

TEST(JsonRecord, UnsignedWidthsAndVariants) {
  EXPECT_EQ(read_u8(J("255")).value(), 255);
  EXPECT_EQ(read_u8(J("256")).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_u16(J("-1")).error(), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(read_u64(J("1.0")).error(), "invalid type: floating point `1.0`, expected u64");

  constexpr std::array<std::string_view, 2> two = {"left", "right"};
  // With false, the single-key object form is turned off, so only a bare string can name a
  // variant; with the default, {"left":null} selects index 0.
  const Variants strings_only{two, "enum Side", false};
  EXPECT_EQ(read_variant(J("\"right\""), strings_only).value(), 1u);
  EXPECT_EQ(read_variant(J("\"up\""), strings_only).error(), "unknown variant `up`, expected `left` or `right`");
  EXPECT_EQ(read_variant(J(R"({"left":null})"), strings_only).error(), "invalid type: map, expected enum Side");
  const Variants with_objects{two, "enum Side"};
  EXPECT_EQ(read_variant(J(R"({"left":null})"), with_objects).value(), 0u);
}

struct Pair {
  std::string name;
  std::uint32_t count = 0;
};

// The array form reads elements by their position in this table, so ["a",1] fills name and then
// count.
const Field<Pair> kPairFields[] = {
    field("name", &Pair::name, read_text),
    field("count", &Pair::count, read_u32),
};

TEST(JsonRecord, ShapePolicies) {
  struct Case {
    const char* name;
    RecordShape shape;
    const char* json;
    const char* error;  // empty: read
  };
  // The default shape skips unknown keys and accepts the array form. Too many elements and too few
  // elements give different messages, and the short case names the expected count of 2 taken from
  // the field table.
  const Case cases[] = {
      {"unknown key skipped", {.name = "Pair"}, R"({"name":"a","count":1,"note":2})", ""},
      {"unknown key refused", {.name = "Pair", .unknown_keys = UnknownKeys::Refuse}, R"({"name":"a","count":1,"note":2})",
       "unknown field `note`"},
      {"array form", {.name = "Pair"}, R"(["a",1])", ""},
      {"array form refused", {.name = "Pair", .array_form = false}, R"(["a",1])", "invalid type: sequence, expected struct Pair"},
      {"long array", {.name = "Pair"}, R"(["a",1,2])", "invalid length 3, expected fewer elements in array"},
      {"short array", {.name = "Pair"}, R"(["a"])", "invalid length 1, expected struct Pair with 2 elements"},
      // Members are read in key order, before the missing ones are named.
      {"wrong type before missing", {.name = "Pair"}, R"({"count":"1"})", "invalid type: string \"1\", expected u32"},
  };
  for (const Case& c : cases) {
    auto pair = read_record<Pair>(J(c.json), c.shape, kPairFields);
    if (*c.error == '\0') {
      ASSERT_TRUE(pair) << c.name << ": " << pair.error();
      EXPECT_EQ(pair->name, "a") << c.name;
      EXPECT_EQ(pair->count, 1u) << c.name;
    } else {
      ASSERT_FALSE(pair) << c.name;
      EXPECT_EQ(pair.error(), c.error) << c.name;
    }
  }
}

TEST(JsonRecord, RecordTextNamesTheRepeatedKey) {
  // The duplicate is refused inside the nested object, and the error names the inner key b.
  auto refused = parse_record_text(R"({"a":{"b":1,"b":2}})", refuse_every_duplicate);
  EXPECT_EQ(refused.error(), "duplicate field `b`");
  EXPECT_EQ(parse_record_text("[1,", refuse_every_duplicate).error(), "not valid JSON");
  // Without a rule, the later value wins.
  EXPECT_EQ(parse_record_text(R"({"a":1,"a":2})", nullptr).value()["a"], 2);
}

}  // namespace
}  // namespace tolmak::json
