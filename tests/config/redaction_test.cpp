#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configuration_api_error.hpp"
#include "config/redaction.hpp"

namespace tolmak::config {
namespace {

struct RedactionCase {
  std::string input;
  std::string expected;
};

TEST(RedactSecrets, Table) {
  const std::vector<RedactionCase> cases = {
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      {"api_key=abc&user=x", "api_key=[REDACTED]&user=x"},
      {"API_KEY=abc&user=x", "API_KEY=[REDACTED]&user=x"},
      {R"({"api_key": "a\"b", "user": "x"})", R"({"api_key": [REDACTED], "user": "x"})"},
      {"token: 'unterminated value\nnext line", "token: 'unterminated value\nnext line"},
      {"apikey: 'unterminated value\nnext line", "apikey: [REDACTED]\nnext line"},
      {"apikey='ends with quote'", "apikey=[REDACTED]"},
      {"x='a'\napikey=\"", "x='a'\napikey=[REDACTED]"},
      {"Authorization: Bearer abc.def\nHost: x", "Authorization: [REDACTED]\nHost: x"},
      {"authorization=secret value; more\nnext", "authorization=[REDACTED]\nnext"},
      {"Set-Cookie: a=b; c=d", "Set-Cookie: [REDACTED]"},
      {"Cookie:\n\n  session=1", "Cookie:\n\n  [REDACTED]"},
      {"x-api-key: abc123, y", "x-api-key: [REDACTED], y"},
      {"access_token=a refresh-token=b id_token=c", "access_token=[REDACTED] refresh-token=[REDACTED] id_token=[REDACTED]"},
      {"github_pat = value", "github_pat = [REDACTED]"},
      {"run --api-key  secret123 --port 1", "run --api-key  [REDACTED] --port 1"},
      {"run --x-api-key=s1 --access-token s2", "run --x-api-key=[REDACTED] --access-token [REDACTED]"},
      {"run --api-key", "run --api-key"},
      {"run --api-key ", "run --api-key "},
      {"run --api-keyX", "run --api-keyX"},
      {"api_key abc", "api_key abc"},
      {"api_key=", "api_key="},
      {"api_key= ", "api_key= "},
      {"api_key=;x", "api_key=;x"},
      {"my_api_key=abc", "my_api_key=abc"},
      {"xapi_key=abc", "xapi_key=abc"},
      {"x-apikey=abc", "x-apikey=abc"},
      {"1api_key=abc", "1api_key=abc"},
      {"(api_key=abc)", "(api_key=[REDACTED])"},
      {"bearer abc", "bearer [REDACTED]"},
      {"BEARER \t abc;rest", "BEARER \t [REDACTED];rest"},
      {"bearer: abc", "bearer: abc"},
      {"bearer", "bearer"},
      {"bearer   ", "bearer   "},
      {"xbearer abc", "xbearer abc"},
      {"ghp_abcdefghijkl", "[REDACTED]"},
      {"ghp_abcdefghijk", "ghp_abcdefghijk"},
      {"GHP_abcdefghijkl", "GHP_abcdefghijkl"},
      {"xghp_abcdefghijkl", "xghp_abcdefghijkl"},
      {"see github_pat_0123456789 now", "see [REDACTED] now"},
      {"see github_pat_01234567 now", "see github_pat_01234567 now"},
      {"sk-proj-12345678,", "[REDACTED],"},
      {"sk-live-1234567", "sk-live-1234567"},
      {"xoxb-12345678901", "[REDACTED]"},
      {"xoxp-1234567890", "xoxp-1234567890"},
      {"key AIzaSyA1234567890123456", "key [REDACTED]"},
      {"AKIAABCDEFGHIJKLMNOP", "[REDACTED]"},
      {"AKIAABCDEFGHIJKLMNO", "AKIAABCDEFGHIJKLMNO"},
      {"api_key=a&api_key=b", "api_key=[REDACTED]&api_key=[REDACTED]"},
      {"api_key=ghp_abcdefghijkl", "api_key=[REDACTED]"},
      {"Authorization: Bearer t\nCookie: c", "Authorization: [REDACTED]\nCookie: [REDACTED]"},
      {"名字 api_key=值 结束", "名字 api_key=[REDACTED] 结束"},
      // A backslash escapes the byte after it, also a backslash.
      {R"(apikey='a\\' rest)", R"(apikey=[REDACTED] rest)"},
      {R"(apikey='a\' rest)", R"(apikey=[REDACTED])"},
      {R"(apikey="a\)", R"(apikey=[REDACTED])"},
      {R"(apikey='a'"b' rest)", R"(apikey=[REDACTED]"b' rest)"},
      {"apikey='\nb'\nc", "apikey=[REDACTED]\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

TEST(RedactSecrets, TouchingSpansBecomeOneReplacement) {
  // The quoted value ends exactly where the service token starts.
  EXPECT_EQ(redact_secrets("apikey='x'ghp_abcdefghijkl"), "apikey=[REDACTED]");
  EXPECT_EQ(redact_secrets("apikey='x'AKIAABCDEFGHIJKLMNOP rest"), "apikey=[REDACTED] rest");
}

// Lines where every match would send a naive scanner over the rest of the
// line: the result must still be exact (and come in linear time; a quadratic
// scan does not finish such a line within the test's time-out).
TEST(RedactSecrets, LongLinesOfRepeatedMatches) {
  struct LongCase {
    std::string unit;      // repeated to fill the line
    std::string redacted;  // what each unit becomes
  };
  const std::vector<LongCase> cases = {
      {"api_key=x.", "api_key=[REDACTED]"},       // one token over the whole line
      {"cookie=x.", "cookie=[REDACTED]"},          // each value to the line end
      {"ghp_.AKIA.", "[REDACTED]"},                // service prefixes, one long token
  };
  constexpr std::size_t kUnits = std::size_t{1} << 18;  // lines of 2 to 3 MiB
  for (const auto& c : cases) {
    std::string line;
    for (std::size_t i = 0; i < kUnits; ++i) line += c.unit;
    line += "\nnext api_key=v";
    EXPECT_EQ(redact_secrets(line), c.redacted + "\nnext api_key=[REDACTED]") << c.unit;
  }
}

TEST(RedactSecrets, ConfigurationErrorTextsPassUnchanged) {
  for (int k = 0; k <= static_cast<int>(ConfigurationApiError::ConnectionTestFailed); ++k) {
    const auto error = static_cast<ConfigurationApiError>(k);
    EXPECT_EQ(configuration_error_text(error), configuration_error_message(error));
  }
}

}  // namespace
}  // namespace tolmak::config
