#include "config/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common/ascii.hpp"

namespace tolmak::config {
namespace {

struct KeyName {
  std::string_view name;
  bool to_end_of_line;
};

// Tried in this order at every position, without regard to ASCII case.
constexpr std::array<KeyName, 17> kKeyNames = {{
    {"authorization", true},
    {"set-cookie", true},
    {"x-api-key", false},
    {"access_token", false},
    {"access-token", false},
    {"refresh_token", false},
    {"refresh-token", false},
    {"id_token", false},
    {"id-token", false},
    {"github_pat", false},
    {"api_key", false},
    {"api-key", false},
    {"apikey", false},
    {"cookie", true},
    {"--api-key", false},
    {"--x-api-key", false},
    {"--access-token", false},
}};

struct ServicePrefix {
  std::string_view prefix;  // exact, case-sensitive
  std::size_t min_length;   // of the whole token, prefix included
};

constexpr std::array<ServicePrefix, 8> kServicePrefixes = {{
    {"github_pat_", 20},
    {"sk-proj-", 16},
    {"sk-live-", 16},
    {"xoxb-", 16},
    {"xoxp-", 16},
    {"ghp_", 16},
    {"AIza", 20},
    {"AKIA", 20},
}};

constexpr std::string_view kBearer = "bearer";

struct Span {
  std::size_t start;
  std::size_t end;  // exclusive
};

// Byte classes, one table lookup per byte.
enum Class : std::uint8_t {
  kWord = 1,
  kBlank = 2,
  kTokenStop = 4,
  kLineEnd = 8,
  kKeyFirst = 16,     // may start a key name (either case) or "bearer"
  kPrefixFirst = 32,  // may start a service prefix
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (word) t[c] |= kWord;
  }
  for (unsigned char c : std::string_view("\t\n\f\r ")) t[c] |= kBlank | kTokenStop;
  for (unsigned char c : std::string_view("\"&')],;}")) t[c] |= kTokenStop;
  t['\n'] |= kLineEnd;
  t['\r'] |= kLineEnd;
  for (const KeyName& k : kKeyNames) {
    const unsigned char first = static_cast<unsigned char>(k.name[0]);
    t[first] |= kKeyFirst;
    if (first >= 'a' && first <= 'z') t[first - 32] |= kKeyFirst;
  }
  t['b'] |= kKeyFirst;
  t['B'] |= kKeyFirst;
  for (const ServicePrefix& p : kServicePrefixes) t[static_cast<unsigned char>(p.prefix[0])] |= kPrefixFirst;
  return t;
}

constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

// The text with, for every position, where a token and a line that start
// there end. Both tables are filled once from the back, so a line full of
// keys and prefixes whose values all run to the same far end still costs
// time linear in its length. `Index` is 32 bits for every text that fits,
// which keeps the tables small.
template <typename Index>
class ScannedText {
 public:
  explicit ScannedText(std::string_view s)
      : s_(s), token_end_(new Index[s.size() + 1]), line_end_(new Index[s.size() + 1]) {
    const std::size_t n = s.size();
    token_end_[n] = static_cast<Index>(n);
    line_end_[n] = static_cast<Index>(n);
    for (std::size_t i = n; i-- > 0;) {
      const std::uint8_t c = cls(i);
      token_end_[i] = (c & kTokenStop) ? static_cast<Index>(i) : token_end_[i + 1];
      line_end_[i] = (c & kLineEnd) ? static_cast<Index>(i) : line_end_[i + 1];
    }
  }

  std::size_t size() const { return s_.size(); }
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }
  std::uint8_t cls(std::size_t i) const { return kClasses[at(i)]; }
  bool is_blank(std::size_t i) const { return (cls(i) & kBlank) != 0; }
  std::string_view text() const { return s_; }
  bool word_start(std::size_t i) const { return i == 0 || !(cls(i - 1) & kWord); }

  // The first token-stop byte (line end) at or after i, or the end of the text.
  std::size_t token_end(std::size_t i) const { return token_end_[i]; }
  std::size_t line_end(std::size_t i) const { return line_end_[i]; }

  bool equals_ignoring_ascii_case(std::size_t i, std::string_view word) const {
    if (s_.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (text::lower_ascii(at(i + k)) != static_cast<unsigned char>(word[k])) return false;  // words are lower case
    }
    return true;
  }

 private:
  std::string_view s_;
  std::unique_ptr<Index[]> token_end_;
  std::unique_ptr<Index[]> line_end_;
};

template <typename Index>
void collect_key_value(const ScannedText<Index>& s, std::size_t pos, const KeyName& key, std::vector<Span>& spans) {
  std::size_t j = pos + key.name.size();
  if (j < s.size() && s.at(j) == '"') ++j;  // the end of a quoted key name
  if (j >= s.size()) return;
  const std::size_t after_key = j;
  while (j < s.size() && s.is_blank(j)) ++j;
  if (j >= s.size()) return;
  std::size_t value;
  if (s.at(j) == ':' || s.at(j) == '=') {
    ++j;
    while (j < s.size() && s.is_blank(j)) ++j;
    if (j >= s.size()) return;
    value = j;
  } else if (key.name.starts_with("--") && j > after_key) {
    value = j;
  } else {
    return;
  }

  const unsigned char first = s.at(value);
  if (first == '\'' || first == '"') {
    // This search stops at the next value that opens with the same quote at
    // the latest (a value's quote follows '=', ':' or a blank, never a
    // backslash), so all of them together cross the text once per quote byte.
    for (std::size_t k = value + 1; k < s.size(); ++k) {
      if (s.at(k) == '\\') {
        ++k;
      } else if (s.at(k) == first) {
        spans.push_back({value, k + 1});
        return;
      }
    }
    spans.push_back({value, s.line_end(value)});
    return;
  }
  const std::size_t end = key.to_end_of_line ? s.line_end(value) : s.token_end(value);
  if (end > value) spans.push_back({value, end});
}

template <typename Index>
void collect_bearer_token(const ScannedText<Index>& s, std::size_t pos, std::vector<Span>& spans) {
  std::size_t j = pos + kBearer.size();
  if (j >= s.size() || !s.is_blank(j)) return;
  while (j < s.size() && s.is_blank(j)) ++j;
  if (j >= s.size()) return;
  const std::size_t end = s.token_end(j);
  if (end > j) spans.push_back({j, end});
}

template <typename Index>
void collect_service_tokens(const ScannedText<Index>& s, std::size_t pos, std::vector<Span>& spans) {
  for (const ServicePrefix& p : kServicePrefixes) {
    if (s.size() - pos < p.prefix.size() || s.text().substr(pos, p.prefix.size()) != p.prefix) continue;
    const std::size_t end = s.token_end(pos);
    if (end - pos >= p.min_length) spans.push_back({pos, end});
  }
}

// Key names, bearer tokens and service tokens in one walk over the text;
// only the union of the spans matters, and they are sorted afterwards.
template <typename Index>
std::vector<Span> collect_spans(std::string_view text) {
  const ScannedText<Index> s(text);
  std::vector<Span> spans;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const std::uint8_t c = s.cls(pos);
    if (!(c & (kKeyFirst | kPrefixFirst)) || !s.word_start(pos)) continue;
    if (c & kKeyFirst) {
      for (const KeyName& key : kKeyNames) {
        if (s.equals_ignoring_ascii_case(pos, key.name)) collect_key_value(s, pos, key, spans);
      }
      if (s.equals_ignoring_ascii_case(pos, kBearer)) collect_bearer_token(s, pos, spans);
    }
    if (c & kPrefixFirst) collect_service_tokens(s, pos, spans);
  }
  return spans;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::vector<Span> spans = text.size() < std::numeric_limits<std::uint32_t>::max()
                                ? collect_spans<std::uint32_t>(text)
                                : collect_spans<std::size_t>(text);
  if (spans.empty()) return std::string(text);

  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : merged) {
    out.append(text.substr(copied, span.start - copied));
    out.append(kRedacted);
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tolmak::config
