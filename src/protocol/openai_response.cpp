/*
 * Reduces a non-streamed chat-completions answer to an OpenAiResponseSummary, stopping at the
 * first issue. validate_openai_response checks the body in order (model, choices, the first
 * choice's message, its tool_calls, content and finish_reason, then usage) and fills the summary
 * from the helpers below. The tool-call helpers also serve request, stream and history checks,
 * with collect_openai_tool_calls feeding parse_openai_tool_call one element at a time. Arguments
 * text is kept unparsed and is read as JSON only when a caller asks parse_tool_call_arguments.
 */
#include "protocol/openai_response.hpp"

#include <utility>

namespace tolmak::protocol {
namespace {

// optional_message_content takes no path, so its issue always points at the first choice's message
// content.
constexpr std::string_view kContentPath = "$.choices[0].message.content";
// This path is relative, with no "$" or index, so an arguments issue does not say which call it
// came from.
constexpr std::string_view kArgumentsPath = "function.arguments";

}  // namespace

std::expected<OpenAiResponseSummary, ValidationIssue> validate_openai_response(const json::Value& body) {
  if (!body.is_object()) return std::unexpected(expected_object_issue("$"));

  OpenAiResponseSummary summary;
  // A null model counts as absent. A present non-null model must be a non-empty string, so ""
  // fails.
  if (const json::Value* model = json::find(body, "model"); model != nullptr && !model->is_null()) {
    auto text = require_non_empty_string(*model, "$.model");
    if (!text) return std::unexpected(std::move(text.error()));
    summary.model = std::string(*text);
  }

  auto choices = require_field(body, "choices", "$");
  if (!choices) return std::unexpected(std::move(choices.error()));
  if (!(*choices)->is_array()) return std::unexpected(expected_array_issue("$.choices"));
  if ((*choices)->empty()) {
    return std::unexpected(new_validation_issue("invalid_value", "$.choices", "at least one choice is required"));
  }

  // Only the first choice matters; later ones are not looked at.
  const json::Value& choice = (**choices)[0];
  if (!choice.is_object()) return std::unexpected(expected_object_issue("$.choices[0]"));

  auto message = require_field(choice, "message", "$.choices[0]");
  if (!message) return std::unexpected(std::move(message.error()));
  if (!(*message)->is_object()) return std::unexpected(expected_object_issue("$.choices[0].message"));

  // A message may carry both tool_calls and content. Each is kept, and neither is required.
  auto calls = optional_tool_call_list(json::find(**message, "tool_calls"), "$.choices[0].message.tool_calls");
  if (!calls) return std::unexpected(std::move(calls.error()));
  summary.tool_calls = std::move(*calls);

  auto content = optional_message_content(json::find(**message, "content"));
  if (!content) return std::unexpected(std::move(content.error()));
  summary.content = std::move(*content);

  auto finish = optional_string_field(json::find(choice, "finish_reason"), "$.choices[0].finish_reason");
  if (!finish) return std::unexpected(std::move(finish.error()));
  if (*finish) summary.finish_reason = std::string(**finish);

  // json::find yields a pointer even for a key whose value is null, as the model check above
  // relies on. So "usage": null fails as not an object, while an absent key leaves usage none.
  if (const json::Value* usage = json::find(body, "usage")) {
    auto parsed = validate_token_usage(*usage, "$.usage");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    summary.usage = *parsed;
  }
  return summary;
}

std::expected<std::optional<std::string>, ValidationIssue> optional_message_content(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  const std::optional<std::string_view> s = json::string_of(*value);
  // A content-part array is refused here, although the request check accepts one.
  if (!s) return std::unexpected(new_validation_issue("invalid_type", kContentPath, "expected a string or null"));
  // An empty content counts as none; white space is kept as it came.
  if (s->empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(*s)};
}

std::expected<TokenUsage, ValidationIssue> validate_token_usage(const json::Value& value, std::string_view path) {
  if (!value.is_object()) return std::unexpected(expected_object_issue(path));
  TokenUsage usage;

  // prompt_tokens and completion_tokens are both required and must be non-negative integers.
  // Either one missing fails the whole usage block.
  auto prompt = require_field(value, "prompt_tokens", path);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto prompt_n = require_non_negative_integer(**prompt, child_path(path, "prompt_tokens"));
  if (!prompt_n) return std::unexpected(std::move(prompt_n.error()));
  usage.prompt_tokens = *prompt_n;

  auto completion = require_field(value, "completion_tokens", path);
  if (!completion) return std::unexpected(std::move(completion.error()));
  auto completion_n = require_non_negative_integer(**completion, child_path(path, "completion_tokens"));
  if (!completion_n) return std::unexpected(std::move(completion_n.error()));
  usage.completion_tokens = *completion_n;

  // total_tokens goes to optional_total_tokens only when the key exists, so an absent key leaves
  // it none.
  if (const json::Value* total = json::find(value, "total_tokens")) {
    auto total_n = optional_total_tokens(path, *total);
    if (!total_n) return std::unexpected(std::move(total_n.error()));
    usage.total_tokens = *total_n;
  }
  return usage;
}

std::expected<std::vector<OpenAiToolCall>, ValidationIssue> optional_tool_call_list(const json::Value* value,
                                                                                    std::string_view path) {
  // Absent, null and [] all give an empty list, so callers cannot tell them apart.
  if (value == nullptr || value->is_null()) return std::vector<OpenAiToolCall>{};
  if (!value->is_array()) return std::unexpected(expected_array_issue(path));
  return collect_openai_tool_calls(*value, path);
}

std::expected<std::vector<OpenAiToolCall>, ValidationIssue> collect_openai_tool_calls(const json::Value& array,
                                                                                      std::string_view path) {
  // Grows only with calls that passed: sizing it by a hostile array would
  // allocate far more than the array itself before its first element fails.
  std::vector<OpenAiToolCall> calls;
  std::size_t index = 0;
  // index follows the element position, so in [good, bad] the issue carries index 1.
  for (const json::Value& element : array) {
    auto call = parse_openai_tool_call(element, element_path(path, index));
    if (!call) return std::unexpected(std::move(call.error()));
    calls.push_back(std::move(*call));
    ++index;
  }
  return calls;
}

std::expected<OpenAiToolCall, ValidationIssue> parse_openai_tool_call(const json::Value& value,
                                                                      std::string_view path) {
  if (!value.is_object()) return std::unexpected(expected_object_issue(path));
  OpenAiToolCall call;

  // id, type, function.name and function.arguments must each be a non-empty string. They are
  // checked in that order, and the first failure is returned.
  auto id_text = require_non_empty_string_field(value, "id", path);
  if (!id_text) return std::unexpected(std::move(id_text.error()));

  auto type_text = require_non_empty_string_field(value, "type", path);
  if (!type_text) return std::unexpected(std::move(type_text.error()));
  if (*type_text != "function") {
    return std::unexpected(new_validation_issue_owned_path("unsupported_tool_type", child_path(path, "type"),
                                                           "only function tool calls are supported"));
  }

  auto function = require_field(value, "function", path);
  if (!function) return std::unexpected(std::move(function.error()));
  const std::string function_path = child_path(path, "function");
  if (!(*function)->is_object()) return std::unexpected(expected_object_issue(function_path));

  auto name_text = require_non_empty_string_field(**function, "name", function_path);
  if (!name_text) return std::unexpected(std::move(name_text.error()));

  // An empty arguments text fails here even though "{}" would pass. The text is parsed only by
  // parse_tool_call_arguments.
  auto arguments_text = require_non_empty_string_field(**function, "arguments", function_path);
  if (!arguments_text) return std::unexpected(std::move(arguments_text.error()));

  // The copies are made only after every check has passed, so a failing call builds nothing.
  call.id = std::string(*id_text);
  call.type = std::string(*type_text);
  call.name = std::string(*name_text);
  call.arguments = std::string(*arguments_text);
  return call;
}

std::expected<json::Value, ValidationIssue> parse_tool_call_arguments(const OpenAiToolCall& call) {
  // Any parse refusal (syntax, trailing text, byte order mark, too deep) is
  // "not valid JSON".
  auto parsed = json::parse(call.arguments);
  if (!parsed) {
    return std::unexpected(
        new_validation_issue("invalid_tool_arguments", kArgumentsPath, "tool-call arguments are not valid JSON"));
  }
  // Text that parses but is not an object, such as "[]" or "42", gets the second message.
  if (!parsed->is_object()) {
    return std::unexpected(
        new_validation_issue("invalid_tool_arguments", kArgumentsPath, "tool-call arguments must be a JSON object"));
  }
  return std::move(*parsed);
}

}  // namespace tolmak::protocol
