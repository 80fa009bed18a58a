/*
 * Tests the strict JSON parser in both its sorted (parse) and ordered (parse_ordered) forms
 * against the nlohmann library. The table tests cover which texts are accepted and with which
 * ParseError, number kinds and bits, string decoding, duplicate-key rules and the paths they
 * report, depth bounds, and the compact writer. A seeded generator then produces thousands of
 * documents, half of them mutated, and differential::compare_all must find no mismatch in any of
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz/json_differential.hpp"

namespace tolmak::json {
namespace {

// Gives depth opening characters followed by depth closing ones; nested(2, '[', ']') is '[[]]'.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Gives depth levels of {"k": wrapped around 1; depth 2 gives {"k":{"k":1}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Each case runs through both parse entry points, which must agree on acceptance and on the error
// kind.
TEST(JsonParser, AcceptsExactlyStrictJson) {
  struct Case {
    std::string text;
    std::optional<ParseError> error;  // nullopt: accepted
  };
  using enum ParseError;
  // Whitespace is limited to space, tab, CR and LF; form feed and vertical tab are refused. 1e400
  // and the 400-digit integer overflow a double and are refused, while 1e-400 underflows and is
  // accepted. A lone or reversed surrogate escape is refused.
  const Case cases[] = {
      // Values and white space.
      {"null", std::nullopt},
      {" \t\r\n true \t\r\n", std::nullopt},
      {"false", std::nullopt},
      {"\"\"", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"[ 1 , { \"a\" : [ ] } ]", std::nullopt},
      {"", Invalid},
      {"   ", Invalid},
      {"\f1", Invalid},
      {"\v1", Invalid},
      {"1\xC2\xA0", Invalid},
      {"1 2", Invalid},
      {"[] x", Invalid},
      // Trailing bytes after a NUL are trailing bytes too (nlohmann's lexer
      // would stop at the NUL and accept).
      {std::string("1 \0 x", 5), Invalid},
      {std::string("{}\0", 3), Invalid},
      {std::string("\0", 1), Invalid},
      {std::string("[1,\0]", 5), Invalid},
      {"nul", Invalid},
      {"nulll", Invalid},
      {"True", Invalid},
      {"NaN", Invalid},
      {"Infinity", Invalid},
      {"-Infinity", Invalid},
      {"/* c */ 1", Invalid},
      {"1 // c", Invalid},
      {"'a'", Invalid},
      {"[1,]", Invalid},
      {"[,1]", Invalid},
      {"[1 2]", Invalid},
      {"{\"a\":1,}", Invalid},
      {"{\"a\" 1}", Invalid},
      {"{a:1}", Invalid},
      {"{\"a\":}", Invalid},
      {"{1:1}", Invalid},
      {"[", Invalid},
      {"{\"a\":1", Invalid},
      {"]", Invalid},
      {"[}", Invalid},
      {"{]", Invalid},
      // Numbers.
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-0.0e-0", std::nullopt},
      {"1E+2", std::nullopt},
      {"01", Invalid},
      {"-01", Invalid},
      {"+1", Invalid},
      {"-", Invalid},
      {".5", Invalid},
      {"1.", Invalid},
      {"1.e2", Invalid},
      {"1e", Invalid},
      {"1e+", Invalid},
      {"0x10", Invalid},
      {"1e400", Invalid},
      {"-1e400", Invalid},
      {"1.7976931348623159e308", Invalid},
      {"[" + std::string(400, '9') + "]", Invalid},
      {"1e-400", std::nullopt},
      // Strings.
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\uD83D\\uDE00\"", std::nullopt},
      {"\"\\u0000\"", std::nullopt},
      {"\"\\a\"", Invalid},
      {"\"\\x41\"", Invalid},
      {"\"\\u12\"", Invalid},
      {"\"\\u12G4\"", Invalid},
      {"\"\\uD83D\"", Invalid},
      {"\"\\uD83Dx\"", Invalid},
      {"\"\\uD83D\\u0041\"", Invalid},
      {"\"\\uD83D\\uD83D\"", Invalid},
      {"\"\\uDE00\"", Invalid},
      {"\"\\uDE00\\uD83D\"", Invalid},
      {"\"a\tb\"", Invalid},
      {std::string("\"a\0b\"", 5), Invalid},
      {"\"\x1F\"", Invalid},
      {"\"\x7F\"", std::nullopt},
      {"\"abc", Invalid},
      {"\"abc\\", Invalid},
      // UTF-8 inside strings: well-formed sequences only.
      {"\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"", std::nullopt},
      {"\"\x80\"", Invalid},
      {"\"\xC0\xAF\"", Invalid},
      {"\"\xC1\xBF\"", Invalid},
      {"\"\xC3\"", Invalid},
      {"\"\xE0\x9F\xBF\"", Invalid},
      {"\"\xED\xA0\x80\"", Invalid},
      {"\"\xED\x9F\xBF\"", std::nullopt},
      {"\"\xF0\x8F\xBF\xBF\"", Invalid},
      {"\"\xF4\x90\x80\x80\"", Invalid},
      {"\"\xF5\x80\x80\x80\"", Invalid},
      {"\"\xFF\"", Invalid},
      {"\"\xE2\x82\"", Invalid},
      {"\xC3\xA9", Invalid},
      // Byte order mark: refused on its own, even before valid JSON.
      {"\xEF\xBB\xBF{}", ByteOrderMark},
      {"\xEF\xBB\xBF", ByteOrderMark},
      {"\xEF\xBB{}", Invalid},
      {" \xEF\xBB\xBF{}", Invalid},
  };
  for (const Case& c : cases) {
    // The sorted and ordered results are computed from the same text so that any divergence
    // between the two parsers shows up per case.
    const auto value = parse(c.text);
    const auto ordered = parse_ordered(c.text);
    if (c.error) {
      ASSERT_FALSE(value.has_value()) << c.text;
      EXPECT_EQ(value.error(), *c.error) << c.text;
      ASSERT_FALSE(ordered.has_value()) << c.text;
      EXPECT_EQ(ordered.error(), *c.error) << c.text;
    } else {
      EXPECT_TRUE(value.has_value()) << c.text;
      EXPECT_TRUE(ordered.has_value()) << c.text;
    }
    // nlohmann's own parser is the authority on everything but the BOM and NUL.
    if ((!c.error || *c.error == Invalid) && c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(Value::accept(c.text), !c.error.has_value()) << c.text;
    }
  }
}

// Each number must get the expected value_t from both parsers, the same tree and the same compact
// dump. 18446744073709551616, one past UINT64_MAX, and -9223372036854775809, one past INT64_MIN,
// become floats. 9007199254740993 is 2^53+1, which stays exact only as an unsigned integer.
TEST(JsonParser, NumbersKeepNlohmannsKindsAndBits) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  using enum Value::value_t;
  const Case cases[] = {
      {"0", number_unsigned},
      {"7", number_unsigned},
      {"18446744073709551615", number_unsigned},
      {"18446744073709551616", number_float},
      {"99999999999999999999", number_float},
      {"123456789012345678901234567890", number_float},
      {"-0", number_integer},
      {"-1", number_integer},
      {"-9223372036854775808", number_integer},
      {"-9223372036854775809", number_float},
      {"-18446744073709551615", number_float},
      {"0.0", number_float},
      {"-0.0", number_float},
      {"1.0", number_float},
      {"1e2", number_float},
      {"1E-2", number_float},
      {"0.1", number_float},
      {"1e-400", number_float},
      {"-1e-400", number_float},
      {"4.9e-324", number_float},
      {"2.4703282292062327e-324", number_float},
      {"2.4703282292062328e-324", number_float},
      {"2.2250738585072011e-308", number_float},
      {"2.2250738585072014e-308", number_float},
      {"1.7976931348623157e308", number_float},
      {"9007199254740993", number_unsigned},
      {"9007199254740993.0", number_float},
      {"0.30000000000000004", number_float},
      {"1e-999999999999", number_float},
      {"0e999999999999", number_float},
      {"1.00000000000000011102230246251565404236316680908203125", number_float},
      {"1.00000000000000011102230246251565404236316680908203124", number_float},
      {"1.00000000000000011102230246251565404236316680908203126", number_float},
  };
  for (const Case& c : cases) {
    const auto ours = parse(c.text);
    ASSERT_TRUE(ours) << c.text;
    const Value theirs = Value::parse(c.text);
    EXPECT_EQ(ours->type(), c.type) << c.text;
    EXPECT_EQ(theirs.type(), c.type) << c.text;
    EXPECT_TRUE(differential::same_tree(*ours, theirs)) << c.text << ": " << dump_compact(*ours) << " vs " << theirs.dump();
    EXPECT_EQ(dump_compact(*ours), theirs.dump()) << c.text;
  }
  // The extreme integers must round-trip through get with no loss.
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  // -1e-400 underflows to zero but must keep its negative sign.
  EXPECT_TRUE(std::signbit(parse("-1e-400")->get<double>()));
  EXPECT_EQ(dump_compact(*parse("-0.0")), "-0.0");
  // -0 is an integer, so the sign is lost and it dumps as 0; -0.0 is a float and keeps both.
  EXPECT_EQ(dump_compact(*parse("-0")), "0");
}

// Each string is decoded once as a value and once as an object key, which find must locate by its
// decoded text. Keys therefore go through the same unescaping as values.
TEST(JsonParser, DecodesStrings) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("a\nb\u0009c")", "a\nb\tc"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87\\n\xE4\xB8\xAD\"", "\xE4\xB8\xAD\xE6\x96\x87\n\xE4\xB8\xAD"},
      // Long enough for the bulk scanner, with specials at every offset.
      {"\"" + std::string(40, 'x') + "\\n" + std::string(17, 'y') + "\"", std::string(40, 'x') + "\n" + std::string(17, 'y')},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(string_of(*v), c.decoded) << c.text;
    const auto key = parse("{" + c.text + ":1}");
    ASSERT_TRUE(key) << c.text;
    EXPECT_NE(find(*key, c.decoded), nullptr) << c.text;
  }
  // A control character or a bad byte at each position of a long body.
  for (std::size_t at = 0; at < 40; ++at) {
    for (const char bad : {'\x01', '\x80'}) {
      std::string body(40, 'a');
      body[at] = bad;
      EXPECT_FALSE(parse("\"" + body + "\"")) << at;
    }
  }
}

// With refuse_every_duplicate both forms must return DuplicateKey. Keys compare after unescaping
// and case-sensitively, and the same key in a sibling or nested object is not a repeat.
TEST(JsonParser, DuplicateKeys) {
  struct Case {
    const char* text;
    bool duplicate;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"b":{"a":2}})", false},
      {R"([{"a":1},{"a":2}])", false},
      {R"({"a":{"b":1,"c":2,"b":3}})", true},
      {R"({"\u0061":1,"a":2})", true},
      {R"({"a":1,"A":2})", false},
      // The key is refused before what follows it is read.
      {R"({"a":1,"a")", true},
      {R"({"a":1,"a" x)", true},
  };
  for (const Case& c : cases) {
    // Both forms get the same rule and must report the duplicate identically, including when the
    // text after the repeated key is broken or cut off.
    const auto refused = parse(c.text, {.duplicate_keys = refuse_every_duplicate});
    const auto refused_ordered = parse_ordered(c.text, {.duplicate_keys = refuse_every_duplicate});
    if (c.duplicate) {
      ASSERT_FALSE(refused) << c.text;
      EXPECT_EQ(refused.error(), ParseError::DuplicateKey) << c.text;
      ASSERT_FALSE(refused_ordered) << c.text;
      EXPECT_EQ(refused_ordered.error(), ParseError::DuplicateKey) << c.text;
    } else {
      EXPECT_TRUE(refused) << c.text;
      EXPECT_TRUE(refused_ordered) << c.text;
    }
  }
  // Allowed: the last value wins, in the place of the first key.
  const auto ordered = parse_ordered(R"({"a":[1],"b":2,"a":{"c":3}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_compact(*ordered), R"({"a":{"c":3},"b":2})");
  // The sorted form orders keys alphabetically, so only the surviving value of b is checked there:
  // the later object replaces the array.
  const auto sorted = parse(R"({"b":[1],"a":2,"b":{"c":3}})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(dump_compact(*sorted), R"({"a":2,"b":{"c":3}})");
}

// The rule is asked with the path of the object that repeats a key; deep
// paths go past the frames kept without allocation.
TEST(JsonParser, DuplicateKeyRuleSeesWhereTheKeyRepeats) {
  std::string deep_text;
  std::string deep_path;
  // Twenty levels of {"k":[0, put each next object at index 1 of an array, so the expected path is
  // k/1/ twenty times.
  for (int i = 0; i < 20; ++i) {
    deep_text += R"({"k":[0,)";
    deep_path += "k/1/";
  }
  deep_text += R"({"x":1,"x":2})";
  for (int i = 0; i < 20; ++i) deep_text += "]}";
  struct Case {
    std::string text;
    std::string seen;  // "path:key" of each call
  };
  // An empty key shows as an empty step, which is where '1/1//:e' gets its double slash. The
  // repeat of a at the top is reported before the repeat inside its new value.
  const Case cases[] = {
      {R"({"a":1,"a":2})", ":a"},
      {R"({"a":{"b":1,"b":2},"c":[{},{"d":1,"d":2}]})", "a/:b c/1/:d"},
      {R"([0,[1,{"":{"e":1,"e":2}}]])", "1/1//:e"},
      {R"({"a":1,"a":{"b":1,"b":2}})", ":a a/:b"},
      {deep_text, deep_path + ":x"},
  };
  for (const Case& c : cases) {
    for (bool ordered : {false, true}) {
      std::string seen;
      ParseOptions options;
      // The rule writes the object's path as 'step/' pieces, then ':' and the key, and returns
      // false. Parsing must still succeed, so every duplicate in the text is reported, in order.
      options.duplicate_keys = [&](std::span<const PathStep> object, std::string_view key) {
        if (!seen.empty()) seen += ' ';
        for (const PathStep& step : object) {
          seen += step.is_index ? std::to_string(step.index) : std::string(step.key);
          seen += '/';
        }
        seen += ':';
        seen += key;
        return false;
      };
      const bool parsed = ordered ? parse_ordered(c.text, options).has_value() : parse(c.text, options).has_value();
      EXPECT_TRUE(parsed) << c.text;
      EXPECT_EQ(seen, c.seen) << c.text << (ordered ? " (ordered)" : "");
    }
  }
}

// kMaxDepth allows 128 nested containers and refuses 129, for arrays and objects alike. A million
// levels must still yield TooDeep. A max_depth of 0 allows only a scalar, and 2 allows '[[],{}]'
// but not '[[[]]]'.
TEST(JsonParser, DepthIsBounded) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    std::optional<ParseError> error;
  };
  const Case cases[] = {
      {nested(128, '[', ']'), kMaxDepth, std::nullopt},
      {nested(129, '[', ']'), kMaxDepth, ParseError::TooDeep},
      {nested_objects(128), kMaxDepth, std::nullopt},
      {nested_objects(129), kMaxDepth, ParseError::TooDeep},
      {nested(1000000, '[', ']'), kMaxDepth, ParseError::TooDeep},
      // Too deep is reported where it happens, before later garbage.
      {std::string(129, '[') + "x", kMaxDepth, ParseError::TooDeep},
      {std::string(128, '[') + "x", kMaxDepth, ParseError::Invalid},
      {"1", 0, std::nullopt},
      {"[]", 0, ParseError::TooDeep},
      {"[[],{}]", 2, std::nullopt},
      {"[[[]]]", 2, ParseError::TooDeep},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.text, {.max_depth = c.max_depth});
    if (c.error) {
      // Only the first 20 characters are printed, which keeps failure messages short for the
      // million-level input.
      ASSERT_FALSE(v) << c.text.substr(0, 20);
      EXPECT_EQ(v.error(), *c.error) << c.text.substr(0, 20);
    } else {
      EXPECT_TRUE(v) << c.text.substr(0, 20);
    }
  }
}

// Each value is appended after existing text, which must be kept, and must equal
// differential::reference_dump. Doubles keep a fractional part and non-finite numbers print null.
// Control bytes below 0x20 are escaped while 0x7F is not, bad UTF-8 bytes are replaced, and Value
// objects come out key-sorted.
TEST(JsonCompactWriter, MatchesNlohmannsCompactDump) {
  struct Case {
    Value value;
    const char* expected;
  };
  const Case cases[] = {
      {Value(1.0), "1.0"},
      {Value(1e300), "1e+300"},
      {Value(0.1), "0.1"},
      {Value(-0.0), "-0.0"},
      {Value(5e-324), "5e-324"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value("a/b\x01\x1F\x7F\b\f\n\r\t\"\\"), "\"a/b\\u0001\\u001f\x7F\\b\\f\\n\\r\\t\\\"\\\\\""},
      {Value("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {Value(std::string("a\xFF" "b\xC3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {Value(std::string("\xE2\x82" "A")), "\"\xEF\xBF\xBD" "A\""},
      {Value::object({{"z", 1}, {"a", Value::array({true, false, nullptr})}, {"m\n", Value::object()}}),
       "{\"a\":[true,false,null],\"m\\n\":{},\"z\":1}"},
      {Value::binary({1, 2}), "{\"bytes\":[1,2],\"subtype\":null}"},
  };
  for (const Case& c : cases) {
    std::string out = "prefix ";
    append_compact(out, c.value);
    EXPECT_EQ(out, std::string("prefix ") + c.expected);
    EXPECT_EQ(dump_compact(c.value), differential::reference_dump(c.value));
  }
  // Ordered keeps insertion order, so z is written before a.
  Ordered ordered = Ordered::object();
  ordered["z"] = 1;
  ordered["a"] = Ordered::array({2.5, "x"});
  std::string out;
  append_compact(out, ordered);
  EXPECT_EQ(out, R"({"z":1,"a":[2.5,"x"]})");
}

// Random JSON texts, well-formed or nearly so, for the differential check.
class TextGenerator {
 public:
  // A fixed seed gives the same sequence of texts on every run, so a failing input can be
  // reproduced.
  explicit TextGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    white(out);
    value(out, 0);
    white(out);
    return out;
  }

  // A byte-level edit: flip, insert a troublesome piece, delete, truncate.
  std::string mutate(std::string text) {
    // The pieces include lone brackets and quotes, partial or surrogate escapes, an overflowing
    // number, a byte order mark and a truncated literal.
    static const char* const pieces[] = {",", "]", "}", "[", "{", "\"", "\\", "\\u", "\\uD800", "\\uDC00", ":",
                                         "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xEF\xBB\xBF", "-", "0",
                                         "1e400", ".", "e", "+", " ", "\t", "\x01", "\x7F", "\xFF", "null", "tru"};
    // Makes 1 to 3 edits, each at a random offset. On an empty text the offset is 0 and a byte
    // flip is skipped.
    const int edits = 1 + pick(3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(text.size())));
      switch (pick(5)) {
        case 0:
          if (!text.empty()) text[at] = static_cast<char>(pick(256));
          break;
        case 1: text.insert(at, pieces[pick(std::size(pieces))]); break;
        case 2: text.erase(at, static_cast<std::size_t>(1 + pick(4))); break;
        // Truncates the text at the offset; for offset 0 this empties it.
        case 3: text.resize(at); break;
        default: text.insert(at, 1, static_cast<char>(pick(256))); break;
      }
    }
    return text;
  }

 private:
  // Picks uniformly from 0 to n-1; n must be positive, which every caller keeps.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int pick(std::size_t n) { return pick(static_cast<int>(n)); }

  void white(std::string& out) {
    static const char spaces[] = {' ', '\t', '\n', '\r'};
    // Whitespace is added one time in three, and then as 1 to 3 characters.
    if (pick(3) != 0) return;
    for (int i = pick(3); i >= 0; --i) out += spaces[pick(4)];
  }

  void value(std::string& out, int depth) {
    // Past depth 5 only kinds 0 to 3, all scalars, are picked, which bounds the nesting.
    const int kind = depth > 5 ? pick(4) : pick(7);
    switch (kind) {
      case 0: out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false"; break;
      case 1:
      case 2: number(out); break;
      case 3: string(out); break;
      case 4:
      case 5: {
        out += '{';
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          white(out);
          if (pick(4) == 0) {
            out += "\"k\"";  // repeated keys on purpose
          } else {
            string(out);
          }
          white(out);
          out += ':';
          white(out);
          value(out, depth + 1);
          white(out);
        }
        out += '}';
        break;
      }
      default: {
        out += '[';
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          white(out);
          value(out, depth + 1);
          white(out);
        }
        out += ']';
        break;
      }
    }
  }

  void digits(std::string& out, int count) {
    for (int i = 0; i < count; ++i) out += static_cast<char>('0' + pick(10));
  }

  // One time in six, a boundary number is taken from the table. Otherwise the number gets an
  // optional minus, then either a lone 0 or a non-zero digit, then an optional fraction and an
  // optional exponent. A leading 0 is never followed by more integer digits, so '01' cannot come
  // out.
  void number(std::string& out) {
    static const char* const tricky[] = {"18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                         "-9223372036854775809", "4.9e-324", "2.2250738585072011e-308",
                                         "1.7976931348623157e308", "1e-400", "-0", "-0.0", "0.1",
                                         "9007199254740993", "123456789012345678901234567890", "1e23"};
    if (pick(6) == 0) {
      out += tricky[pick(std::size(tricky))];
      return;
    }
    if (pick(3) == 0) out += '-';
    if (pick(4) == 0) {
      out += '0';
    } else {
      out += static_cast<char>('1' + pick(9));
      // One run in three can add up to 24 more digits, pushing past 64-bit integers into floats;
      // the rest add at most 5.
      digits(out, pick(pick(3) == 0 ? 25 : 6));
    }
    if (pick(3) == 0) {
      out += '.';
      // A fraction has at least one digit; one in four may run to 30 digits, beyond what a double
      // holds exactly.
      digits(out, 1 + pick(pick(4) == 0 ? 30 : 5));
    }
    if (pick(4) == 0) {
      out += pick(2) ? 'e' : 'E';
      if (pick(2)) out += pick(2) ? '+' : '-';
      digits(out, 1 + pick(3));
    }
  }

  void string(std::string& out) {
    // The escapes include lone and mismatched surrogates, which the parsers must refuse alike.
    static const char* const escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000",
                                          "\\u001f", "\\u00E9", "\\u20ac", "\\uD83D\\uDE00", "\\uDBFF\\uDFFF",
                                          "\\uFFFF", "\\uD800", "\\uDC00", "\\uD800\\u0041"};
    static const char* const raw[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                                      "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\x7F", "\xE4\xB8\xAD"};
    out += '"';
    // One string in five may have up to 39 pieces, which reaches the long-body path; the rest have
    // at most 5.
    const int pieces = pick(pick(5) == 0 ? 40 : 6);
    for (int i = 0; i < pieces; ++i) {
      switch (pick(4)) {
        case 0: out += escapes[pick(std::size(escapes))]; break;
        case 1: out += raw[pick(std::size(raw))]; break;
        default: {
          const int n = 1 + pick(20);
          for (int j = 0; j < n; ++j) out += static_cast<char>('a' + pick(26));
          break;
        }
      }
    }
    out += '"';
  }

  std::mt19937 rng_;
};

TEST(JsonParser, AgreesWithNlohmannOnGeneratedInputs) {
  TextGenerator generator(20240611);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = generator.document();
    // Every odd-numbered text is mutated, so about half the inputs are well-formed and half
    // probably broken.
    if (i % 2 == 1) text = generator.mutate(std::move(text));
    // An empty result from compare_all means no mismatch. Otherwise its description is printed
    // with the input.
    const std::string mismatch = differential::compare_all(text);
    ASSERT_TRUE(mismatch.empty()) << mismatch << "\ninput: " << text;
    // Acceptance is counted with parse alone, as compare_all has already checked agreement between
    // the parsers.
    if (parse(text)) ++accepted;
  }
  // Both halves of the input space are exercised.
  EXPECT_GT(accepted, 1500);
  EXPECT_LT(accepted, 3800);
}

}  // namespace
}  // namespace tolmak::json
