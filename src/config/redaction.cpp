#include "config/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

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

struct Span {
  std::size_t start;
  std::size_t end;  // exclusive
};

bool is_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_token_stop(unsigned char c) {
  return is_blank(c) || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}';
}
bool is_line_end(unsigned char c) { return c == '\n' || c == '\r'; }

unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool word_start(std::string_view s, std::size_t i) { return i == 0 || !is_word(at(s, i - 1)); }

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool equals_ignoring_ascii_case(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(at(s, i + k)) != ascii_lower(static_cast<unsigned char>(word[k]))) return false;
  }
  return true;
}

template <typename Pred>
std::size_t find_from(std::string_view s, std::size_t i, Pred pred) {
  while (i < s.size() && !pred(at(s, i))) ++i;
  return i;
}

std::size_t token_end(std::string_view s, std::size_t i) { return find_from(s, i, is_token_stop); }
std::size_t line_end(std::string_view s, std::size_t i) { return find_from(s, i, is_line_end); }

void collect_key_value(std::string_view s, std::size_t pos, const KeyName& key, std::vector<Span>& spans) {
  std::size_t j = pos + key.name.size();
  if (j < s.size() && at(s, j) == '"') ++j;  // the end of a quoted key name
  if (j >= s.size()) return;
  const std::size_t after_key = j;
  while (j < s.size() && is_blank(at(s, j))) ++j;
  if (j >= s.size()) return;
  std::size_t value;
  if (at(s, j) == ':' || at(s, j) == '=') {
    ++j;
    while (j < s.size() && is_blank(at(s, j))) ++j;
    if (j >= s.size()) return;
    value = j;
  } else if (key.name.starts_with("--") && j > after_key) {
    value = j;
  } else {
    return;
  }

  const unsigned char first = at(s, value);
  if (first == '\'' || first == '"') {
    std::size_t k = value + 1;
    while (k < s.size()) {
      if (at(s, k) == '\\') {
        k += 2;
        continue;
      }
      if (at(s, k) == first) {
        spans.push_back({value, k + 1});
        return;
      }
      ++k;
    }
    spans.push_back({value, line_end(s, value)});
    return;
  }
  const std::size_t end = key.to_end_of_line ? line_end(s, value) : token_end(s, value);
  if (end > value) spans.push_back({value, end});
}

void collect_keys(std::string_view s, std::vector<Span>& spans) {
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (!word_start(s, pos)) continue;
    for (const KeyName& key : kKeyNames) {
      if (equals_ignoring_ascii_case(s, pos, key.name)) collect_key_value(s, pos, key, spans);
    }
  }
}

void collect_bearer_tokens(std::string_view s, std::vector<Span>& spans) {
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (!word_start(s, pos) || !equals_ignoring_ascii_case(s, pos, kBearer)) continue;
    std::size_t j = pos + kBearer.size();
    if (j >= s.size() || !is_blank(at(s, j))) continue;
    while (j < s.size() && is_blank(at(s, j))) ++j;
    if (j >= s.size()) continue;
    const std::size_t end = token_end(s, j);
    if (end > j) spans.push_back({j, end});
  }
}

void collect_service_tokens(std::string_view s, std::vector<Span>& spans) {
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (!word_start(s, pos)) continue;
    for (const ServicePrefix& p : kServicePrefixes) {
      if (s.size() - pos < p.prefix.size() || s.substr(pos, p.prefix.size()) != p.prefix) continue;
      const std::size_t end = token_end(s, pos);
      if (end - pos >= p.min_length) spans.push_back({pos, end});
    }
  }
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::vector<Span> spans;
  collect_keys(text, spans);
  collect_bearer_tokens(text, spans);
  collect_service_tokens(text, spans);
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
