/*
 * Builds one Anthropic Messages answer from an OpenAI chat-completions answer. The protocol
 * validator runs first, and its summary supplies the text, tool calls, model, usage and finish
 * reason; the raw answer is read only for the first choice's message (for reasoning) and for "id".
 * Content blocks always come in the same order: thinking, then text, then one tool_use per call.
 * Every failure returns InvalidUpstreamResponse, and no partial result is handed out.
 */
#include "gateway/response_translation.hpp"

#include <optional>
#include <utility>

#include "gateway/stop_reason.hpp"
#include "protocol/openai_response.hpp"

namespace tolmak::gateway {
namespace {

// One error for every rejection, so callers cannot tell which check failed.
std::unexpected<GatewayError> invalid_upstream() { return std::unexpected(GatewayError::InvalidUpstreamResponse); }

// "reasoning_content" when the key is present (whatever it holds), otherwise
// "reasoning"; a thinking text only when that value is a non-empty string.
std::optional<std::string_view> reasoning_text(const json::Value& message) {
  const json::Value* value = json::find(message, "reasoning_content");
  if (value == nullptr) value = json::find(message, "reasoning");
  if (value == nullptr) return std::nullopt;
  auto text = json::string_of(*value);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<json::Value, GatewayError> translate_openai_response(const json::Value& answer,
                                                                   std::string_view fallback_model) {
  auto summary = protocol::validate_openai_response(answer);
  if (!summary) return invalid_upstream();

  // The validator has required choices[0].message to be an object.
  const json::Value* choices = json::find(answer, "choices");
  // Checked again despite the validator, so a missing or empty choices array can never be
  // dereferenced here.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return invalid_upstream();
  const json::Value* message = json::find(choices->front(), "message");
  if (message == nullptr || !message->is_object()) return invalid_upstream();

  json::Value content = json::Value::array();
  if (auto thinking = reasoning_text(*message)) {
    json::Value block = json::Value::object();
    block["type"] = "thinking";
    block["thinking"] = *thinking;
    content.push_back(std::move(block));
  }
  if (summary->content) {
    json::Value block = json::Value::object();
    block["type"] = "text";
    block["text"] = *summary->content;
    content.push_back(std::move(block));
  }
  for (const protocol::OpenAiToolCall& call : summary->tool_calls) {
    // A single call whose arguments do not parse rejects the whole answer, not just that block.
    auto input = protocol::parse_tool_call_arguments(call);
    if (!input) return invalid_upstream();
    json::Value block = json::Value::object();
    block["type"] = "tool_use";
    block["id"] = call.id;
    block["name"] = call.name;
    block["input"] = std::move(*input);
    content.push_back(std::move(block));
  }
  // An empty Anthropic answer is never sent.
  if (content.empty()) return invalid_upstream();

  // An absent, non-string or empty "id" keeps the default.
  std::string_view id = kDefaultMessageId;
  if (const json::Value* id_value = json::find(answer, "id")) {
    if (auto s = json::string_of(*id_value); s && !s->empty()) id = *s;
  }
  std::string_view model = fallback_model;
  if (summary->model && !summary->model->empty()) model = *summary->model;

  json::Value usage = json::Value::object();
  // A summary without usage reports zero tokens for both counts, not missing fields.
  usage["input_tokens"] = summary->usage ? summary->usage->prompt_tokens : 0;
  usage["output_tokens"] = summary->usage ? summary->usage->completion_tokens : 0;

  json::Value result = json::Value::object();
  result["id"] = id;
  result["type"] = "message";
  result["role"] = "assistant";
  result["model"] = model;
  result["content"] = std::move(content);
  result["stop_reason"] = map_stop_reason(summary->finish_reason);
  // Always null: this translation never reports a matched stop sequence.
  result["stop_sequence"] = nullptr;
  result["usage"] = std::move(usage);
  return result;
}

}  // namespace tolmak::gateway
