/*
 * Tests the text helpers. It covers UTF-8 validation and lossy decoding, trimming of Unicode
 * White_Space from both ends of a string, and strict reading of unsigned decimals up to a maximum
 * given by the caller.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tolmak::text {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A byte that cannot continue the sequence so far ends it, as A0 does after ED or 90 after F4,
  // so those inputs yield one U+FFFD per byte. A valid but cut-off prefix like E4 B8 yields a
  // single U+FFFD.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xE4\xB8\xAD", true, "\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},            // overlong
      {"\xED\xA0\x80", false, r + r + r},    // surrogate
      {"\xE4\xB8", false, r},                // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE4\xB8x", false, r + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(WhiteSpace, TrimsTheUnicodeSetFromBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the ends are trimmed: the inner space in "a b" stays, an invalid byte counts as content,
  // and text made only of white space trims to empty.
  const Case cases[] = {
      {" a ", "a"},
      {"\t\n\v\f\r a", "a"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                 // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},         // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                     // U+200B is not White_Space
      {"a b", "a b"},
      {"\xE3\x80\x80", ""},
      {"", ""},
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(UnsignedDecimal, ReadsOnlyPlainDigits) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // A single leading plus and leading zeros are accepted, and the maximum is inclusive: 4294967295
  // passes under UINT32_MAX and one more fails.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"1 2", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1.0", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value) << c.text;
}

}  // namespace
}  // namespace tolmak::text
