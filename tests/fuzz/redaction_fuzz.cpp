// Fuzzes secret redaction against a plain, slow restatement of the rule: the
// secrets it finds (values after key and flag names, tokens after the word
// bearer, service-prefixed tokens) must each be gone from the output, and
// every other byte must be copied, so the output must equal the input with
// exactly those ranges (merged where they overlap or touch) replaced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/redaction.hpp"

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [first, second)

// Letters, digits, underscore and hyphen count as word bytes, so a pattern only starts at the
// text's start or after some other byte; "my-api-key=x" therefore matches neither "api-key" nor
// "apikey" in the middle.
bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool line_end(char c) { return c == '\n' || c == '\r'; }
// An unquoted value or token ends at a blank or at one of these quote, separator or closing bytes.
bool token_stop(char c) {
  return blank(c) || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}';
}

// Returns the first index at or after `i` whose byte satisfies `stop`, or t.size() when none does,
// so the range [i, result) is the run before the stop.
std::size_t first_from(std::string_view t, std::size_t i, bool (*stop)(char)) {
  while (i < t.size() && !stop(t[i])) ++i;
  return i;
}

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must already be lower case; only the text side is folded. Callers pass i < t.size(), so
// the subtraction cannot wrap.
bool lower_equals(std::string_view t, std::size_t i, std::string_view word) {
  if (t.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower(t[i + k]) != word[k]) return false;
  }
  return true;
}

// A whole_line key takes its unquoted value up to the line end, so "Authorization: Bearer abc"
// loses "Bearer abc" entirely, not just "Bearer".
struct Key {
  std::string_view name;
  bool whole_line;
};

const Key kKeys[] = {{"authorization", true},  {"set-cookie", true},    {"x-api-key", false},
                     {"access_token", false},  {"access-token", false}, {"refresh_token", false},
                     {"refresh-token", false}, {"id_token", false},     {"id-token", false},
                     {"github_pat", false},    {"api_key", false},      {"api-key", false},
                     {"apikey", false},        {"cookie", true},        {"--api-key", false},
                     {"--x-api-key", false},   {"--access-token", false}};

// Each minimum counts from the token's first byte, prefix included: "ghp_" plus 12 more bytes is
// 16 and is redacted, one fewer is not. Prefixes match case-sensitively, unlike key names.
const std::pair<std::string_view, std::size_t> kServices[] = {{"github_pat_", 20}, {"sk-proj-", 16}, {"sk-live-", 16},
                                                              {"xoxb-", 16},        {"xoxp-", 16},    {"ghp_", 16},
                                                              {"AIza", 20},         {"AKIA", 20}};

// After the name comes an optional quote (a JSON key such as "api_key": ...), blanks, then ':' or
// '='. A "--" flag may instead be followed by blanks alone: for "--api-key abc", j stops at the
// space, v moves to 'a', and v > j lets "abc" count.
void key_value(std::string_view t, std::size_t at, const Key& key, std::vector<Range>& found) {
  std::size_t j = at + key.name.size();
  if (j < t.size() && t[j] == '"') ++j;
  if (j >= t.size()) return;
  std::size_t v = skip_blanks(t, j);
  if (v >= t.size()) return;
  if (t[v] == ':' || t[v] == '=') {
    v = skip_blanks(t, v + 1);
    if (v >= t.size()) return;
  } else if (!(key.name.starts_with("--") && v > j)) {
    return;
  }
  // A quoted value's range includes both quotes; a backslash skips the byte after it, and an
  // unclosed quote runs to the line end.
  if (t[v] == '\'' || t[v] == '"') {
    for (std::size_t q = v + 1; q < t.size(); ++q) {
      if (t[q] == '\\') {
        ++q;
      } else if (t[q] == t[v]) {
        found.emplace_back(v, q + 1);
        return;
      }
    }
    found.emplace_back(v, first_from(t, v, line_end));
    return;
  }
  // An empty unquoted value, as in "api_key=;", adds no range.
  const std::size_t end = first_from(t, v, key.whole_line ? line_end : token_stop);
  if (end > v) found.emplace_back(v, end);
}

std::vector<Range> secrets(std::string_view t) {
  std::vector<Range> found;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && word_byte(t[i - 1])) continue;  // every pattern starts a word
    const char first = lower(t[i]);
    for (const Key& key : kKeys) {
      if (key.name[0] == first && lower_equals(t, i, key.name)) key_value(t, i, key, found);
    }
    // "bearer" needs a blank right after it; then blanks are skipped and the token runs to a stop
    // byte, so "Bearer  xyz" yields the range of "xyz".
    if (first == 'b' && lower_equals(t, i, "bearer") && i + 6 < t.size() && blank(t[i + 6])) {
      const std::size_t from = skip_blanks(t, i + 6);
      const std::size_t end = first_from(t, from, token_stop);
      if (end > from) found.emplace_back(from, end);
    }
    // Service prefixes are tried at every word start, including inside a value already found for a
    // key, so ranges may overlap; expected_output merges them.
    for (const auto& [prefix, minimum] : kServices) {
      if (!t.substr(i).starts_with(prefix)) continue;
      const std::size_t end = first_from(t, i, token_stop);
      if (end - i >= minimum) found.emplace_back(i, end);
    }
  }
  return found;
}

// Ranges are sorted by start, and a following range merges when it begins at or before the current
// end, so [2,5) and [5,9) become one "[REDACTED]" over bytes 2 to 8; bytes between merged runs are
// copied unchanged.
std::string expected_output(std::string_view t) {
  std::vector<Range> ranges = secrets(t);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t r = 0; r < ranges.size();) {
    std::size_t end = ranges[r].second;
    std::size_t next = r + 1;
    for (; next < ranges.size() && ranges[next].first <= end; ++next) end = std::max(end, ranges[next].second);
    out.append(t.substr(copied, ranges[r].first - copied));
    out.append("[REDACTED]");
    copied = end;
    r = next;
  }
  out.append(t.substr(copied));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string got = tolmak::config::redact_secrets(text);
  const std::string want = expected_output(text);
  // Any difference from the restatement traps after printing input, actual and expected output.
  if (got != want) {
    std::fprintf(stderr, "redaction mismatch\n input: %.*s\n got:   %s\n want:  %s\n", static_cast<int>(text.size()),
                 text.data(), got.c_str(), want.c_str());
    __builtin_trap();
  }
  return 0;
}
