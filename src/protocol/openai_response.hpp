// OpenAI chat-completions answer validation, tool-call parsing and the usage
// block. Pure functions; results own copies of their texts, the examined
// value is not kept.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<std::uint64_t> total_tokens;  // none when the key is absent

  bool operator==(const TokenUsage&) const = default;
};

// One function call, texts exactly as received (untrimmed).
struct OpenAiToolCall {
  std::string id;
  std::string type;       // always "function"
  std::string name;
  std::string arguments;  // the JSON text the call carries, not parsed

  bool operator==(const OpenAiToolCall&) const = default;
};

struct OpenAiResponseSummary {
  std::optional<std::string> model;          // none when absent or null
  std::optional<std::string> content;        // first choice; none when absent, null or ""
  std::optional<std::string> finish_reason;  // first choice; none when absent or null
  std::vector<OpenAiToolCall> tool_calls;    // first choice's message, in order
  std::optional<TokenUsage> usage;           // none when absent

  bool operator==(const OpenAiResponseSummary&) const = default;
};

// A non-streamed answer reduced to its summary, or the first issue.
std::expected<OpenAiResponseSummary, ValidationIssue> validate_openai_response(const json::Value& body);

// "content" of the first choice's message (nullptr = absent); the path is
// always "$.choices[0].message.content".
std::expected<std::optional<std::string>, ValidationIssue> optional_message_content(const json::Value* value);

// The usage object at `path`.
std::expected<TokenUsage, ValidationIssue> validate_token_usage(const json::Value& value, std::string_view path);

// A "tool_calls" value at `path` (nullptr = absent): absent or null gives an
// empty list, otherwise an array of function calls.
std::expected<std::vector<OpenAiToolCall>, ValidationIssue> optional_tool_call_list(const json::Value* value,
                                                                                    std::string_view path);

// Each element of `array` (already known to be an array) at path[j], stopping
// at the first issue.
std::expected<std::vector<OpenAiToolCall>, ValidationIssue> collect_openai_tool_calls(const json::Value& array,
                                                                                      std::string_view path);

// One element of a "tool_calls" array at `path`.
std::expected<OpenAiToolCall, ValidationIssue> parse_openai_tool_call(const json::Value& value, std::string_view path);

// The call's arguments text parsed as one JSON object (keys sorted). Issues
// are at "function.arguments": "tool-call arguments are not valid JSON"
// (nesting deeper than 128 levels included) or "tool-call arguments must be a
// JSON object".
std::expected<json::Value, ValidationIssue> parse_tool_call_arguments(const OpenAiToolCall& call);

}  // namespace tolmak::protocol
