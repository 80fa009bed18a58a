// Validator throughput on a realistic ~100 KB chat request, from the request
// text as it arrives: parsing alone, then parsing plus the OpenAI request
// validator, the Anthropic validator, and the Anthropic translation (which
// validates first); and nlohmann's own parse of the same body beside ours.
// Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "gateway/anthropic_request_validator.hpp"
#include "gateway/request_translation.hpp"
#include "protocol/openai_request.hpp"

namespace {

using namespace tolmak;

// Builds at least 480 bytes. Each appended sentence carries CJK text at three bytes per character
// in UTF-8, so the body exercises multi-byte strings.
std::string paragraph(int i) {
  std::string s = "Message " + std::to_string(i) + ": ";
  while (s.size() < 480) s += "the quick brown fox jumps over the lazy dog; 中文内容也要校验。 ";
  return s;
}

// Appends alternating user and assistant messages until the serialized array reaches 100,000
// bytes; re-dumping the whole array each pass costs only setup time. Eight function tools and the
// streaming options follow.
json::Value openai_request() {
  json::Value messages = json::Value::array();
  messages.push_back({{"role", "system"}, {"content", "You are a careful assistant."}});
  for (int i = 0; messages.dump().size() < 100'000; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", paragraph(i)}});
  }
  json::Value tools = json::Value::array();
  for (int t = 0; t < 8; ++t) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", "tool_" + std::to_string(t)},
                                   {"description", "Looks something up."},
                                   {"parameters", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}}}});
  }
  return {{"model", "tolmak3.8-27b"}, {"messages", messages}, {"tools", tools}, {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

// The same size rule in Anthropic form, with each message holding one text block, plus max_tokens
// and a system prompt.
json::Value anthropic_request() {
  json::Value messages = json::Value::array();
  for (int i = 0; messages.dump().size() < 100'000; ++i) {
    json::Value content = json::Value::array();
    content.push_back({{"type", "text"}, {"text", paragraph(i)}});
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", content}});
  }
  json::Value tools = json::Value::array();
  for (int t = 0; t < 8; ++t) {
    tools.push_back({{"name", "tool_" + std::to_string(t)},
                     {"description", "Looks something up."},
                     {"input_schema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}});
  }
  return {{"model", "tolmak3.8-27b"}, {"max_tokens", 1024u}, {"system", "Be careful."},
          {"messages", messages}, {"tools", tools}, {"stream", true}};
}

// Runs f for at least one second. For example, a 100,000-byte body handled 2,000 times in 1.0 s
// prints 200.0 MB/s and 2000 requests/s.
template <typename F>
void measure(const char* what, std::size_t bytes, F&& f) {
  using clock = std::chrono::steady_clock;
  int iterations = 0;
  const auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < std::chrono::seconds(1)) {
    f();
    ++iterations;
    elapsed = clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%-40s %8.1f MB/s  %8.0f requests/s\n", what, bytes * iterations / seconds / 1e6, iterations / seconds);
}

}  // namespace

int main() {
  const std::string openai_text = openai_request().dump();
  const std::string anthropic_text = anthropic_request().dump();
  // Sizes are printed first, since every throughput below is measured on these exact bodies.
  std::printf("OpenAI request: %zu bytes; Anthropic request: %zu bytes\n", openai_text.size(), anthropic_text.size());

  // Each figure below is what one request costs: its body parsed, then checked.
  auto parsed = [](const std::string& text) {
    // A parse failure aborts the run instead of being timed as a quick result.
    auto value = json::parse(text);
    if (!value) std::abort();
    return std::move(*value);
  };
  // Every lambda parses afresh, so parse cost is in each figure, and this first line isolates it.
  measure("parse alone (json::parse)", openai_text.size(), [&] { (void)parsed(openai_text); });
  // The same body through nlohmann's own parser, the reason json::parse exists.
  measure("parse alone (nlohmann::json::parse)", openai_text.size(), [&] {
    // A null callback and allow_exceptions set false make nlohmann return a discarded value on bad
    // input instead of throwing.
    if (json::Value::parse(openai_text, nullptr, false).is_discarded()) std::abort();
  });
  measure("parse + validate_openai_request", openai_text.size(), [&] {
    // validate_openai_request aborts the run when its result converts to true, while the two
    // Anthropic calls abort when theirs convert to false.
    if (protocol::validate_openai_request(parsed(openai_text))) std::abort();
  });
  measure("parse + validate_anthropic_request", anthropic_text.size(), [&] {
    if (!gateway::validate_anthropic_request(parsed(anthropic_text), true, true)) std::abort();
  });
  measure("parse + translate_anthropic_request", anthropic_text.size(), [&] {
    if (!gateway::translate_anthropic_request(parsed(anthropic_text), true, true)) std::abort();
  });
  return 0;
}
