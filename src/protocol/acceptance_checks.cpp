/*
 * Judges the answers of a local OpenAI-compatible service, each check returning a passed or failed
 * AcceptanceCheckResult. Transport errors become fixed "loopback" issues first. HTTP status and
 * JSON parsing are checked next, and only then the bodies: the health/models pair through
 * first_model_id, chat answers through validate_openai_response, and streams through
 * validate_sse_stream. Each check stops at the first problem and reports it as one ValidationIssue
 * with a code and a JSON-path-like location. A pass records observed values as strings, such as
 * the model id or token counts.
 */
#include "protocol/acceptance_checks.hpp"

#include <utility>

#include "common/text.hpp"
#include "protocol/sse_stream.hpp"

namespace tolmak::protocol {
namespace {

// The location reported when a non-streaming answer lacks assistant text.
constexpr std::string_view kContentPath = "$.choices[0].message.content";
constexpr std::string_view kInvalidModels = "invalid_models_response";

// Passed results carry no issue, hence the empty optional in the last field.
AcceptanceCheckResult passed(AcceptanceCheckId id, std::string_view summary, ObservedValues observed) {
  return AcceptanceCheckResult{id, AcceptanceCheckState::Passed, std::string(summary), std::move(observed),
                               std::nullopt};
}

// The first listed model's id, untrimmed; later models are not looked at.
std::expected<std::string_view, ValidationIssue> first_model_id(const json::Value& models) {
  // Failures name the path of the first problem. That is $.data when it is missing or not an
  // array, $.data[0] when it is absent or not an object, and $.data[0].id when it has no text or
  // only blank text.
  const json::Value* data = json::find(models, "data");
  if (data == nullptr || !data->is_array()) {
    return std::unexpected(
        new_validation_issue(kInvalidModels, "$.data", "expected a non-empty OpenAI models data array"));
  }
  if (data->empty() || !data->front().is_object()) {
    return std::unexpected(new_validation_issue(kInvalidModels, "$.data[0]", "expected at least one model object"));
  }
  const json::Value* id = json::find(data->front(), "id");
  const auto text = id ? json::string_of(*id) : std::nullopt;
  if (!text || text::is_blank(*text)) {
    return std::unexpected(new_validation_issue(kInvalidModels, "$.data[0].id", "model id is required"));
  }
  return *text;
}

}  // namespace

ValidationIssue unexpected_http_status_issue(std::string_view path, std::uint16_t status) {
  return new_validation_issue_owned_message("unexpected_http_status", path,
                                            "expected HTTP 200, received " + std::to_string(status));
}

// Only ResponseUnreadable gets its own code; every other request error, timeouts included, becomes
// acceptance_request_failed.
AcceptanceCheckResult request_failure_check_result(AcceptanceCheckId id, LocalApiRequestError error) {
  if (error == LocalApiRequestError::ResponseUnreadable) {
    return new_failed_check_result(id, new_validation_issue("acceptance_response_unreadable", "loopback",
                                                            "local response could not be read within the safety limit"));
  }
  return new_failed_check_result(
      id, new_validation_issue("acceptance_request_failed", "loopback", "local loopback request failed or timed out"));
}

std::expected<json::Value, ValidationIssue> expect_ok_json_response(LocalApiResponse response,
                                                                    LocalApiEndpoint endpoint) {
  const std::string_view path = endpoint_path(endpoint);
  // Status is checked before the body, so a non-200 answer with an invalid body reports the
  // status.
  if (response.status != 200) return std::unexpected(unexpected_http_status_issue(path, response.status));
  auto value = json::parse(response.body);
  if (!value) return std::unexpected(new_validation_issue("invalid_json", path, "response body is not valid JSON"));
  return std::move(*value);
}

AcceptanceCheckResult evaluate_health_and_models(LocalApiOutcome health, LocalApiOutcome models) {
  constexpr auto id = AcceptanceCheckId::HealthAndModels;
  // Health transport errors are reported before models ones.
  if (!health) return request_failure_check_result(id, health.error());
  if (!models) return request_failure_check_result(id, models.error());
  if (health->status != 200 || models->status != 200) {
    // With a bad status the models body is never parsed. The empty value is not read, because
    // check_health_and_models fails on the status first.
    return check_health_and_models(health->status, models->status, json::Value());
  }
  // Only the models body is parsed; the health body is never examined.
  auto value = expect_ok_json_response(std::move(*models), LocalApiEndpoint::Models);
  if (!value) return new_failed_check_result(id, std::move(value.error()));
  return check_health_and_models(200, 200, *value);
}

AcceptanceCheckResult check_health_and_models(std::uint16_t health_status, std::uint16_t models_status,
                                              const json::Value& models) {
  constexpr auto id = AcceptanceCheckId::HealthAndModels;
  // Health is judged first, so when both statuses are bad only /health is reported. For example,
  // 503 and 404 give "expected HTTP 200, received 503" at /health.
  if (health_status != 200) return new_failed_check_result(id, unexpected_http_status_issue("/health", health_status));
  if (models_status != 200) {
    return new_failed_check_result(id, unexpected_http_status_issue("/v1/models", models_status));
  }
  auto model_id = first_model_id(models);
  if (!model_id) return new_failed_check_result(id, std::move(model_id.error()));
  ObservedValues observed;
  observed.emplace("health_status", "200");
  observed.emplace("models_status", "200");
  observed.emplace("model_id", *model_id);
  return passed(id, kHealthAndModelsPassedSummary, std::move(observed));
}

AcceptanceCheckResult check_non_streaming_chat(const json::Value& answer) {
  constexpr auto id = AcceptanceCheckId::NonStreamingChat;
  auto summary = validate_openai_response(answer);
  if (!summary) return new_failed_check_result(id, std::move(summary.error()));
  // Absent and blank content are separate failures that share one code but carry different
  // messages.
  if (!summary->content) {
    return new_failed_check_result(id, new_validation_issue("missing_content", kContentPath,
                                                            "non-streaming chat response must contain assistant content"));
  }
  if (text::is_blank(*summary->content)) {
    return new_failed_check_result(
        id, new_validation_issue("missing_content", kContentPath, "non-streaming chat response content must not be empty"));
  }
  ObservedValues observed;
  // The model and finish reason are recorded only when the answer has them; neither is needed to
  // pass.
  if (summary->model) observed.emplace("model_id", std::move(*summary->model));
  if (summary->finish_reason) observed.emplace("finish_reason", std::move(*summary->finish_reason));
  return passed(id, kNonStreamingChatPassedSummary, std::move(observed));
}

AcceptanceCheckResult check_streaming_chat_and_usage(std::string_view body) {
  constexpr auto id = AcceptanceCheckId::StreamingChatAndUsage;
  auto stream = validate_sse_stream(body);
  if (!stream) return new_failed_check_result(id, std::move(stream.error()));
  // Checks run in this order: event count, content delta, [DONE], usage, and the first one missing
  // is reported. A stream with a single data event fails here.
  if (stream->events.size() < 2) {
    return new_failed_check_result(id, new_validation_issue("insufficient_sse_events", "sse",
                                                            "streaming acceptance requires multiple JSON data events"));
  }
  if (!stream->has_content_delta) {
    return new_failed_check_result(id, new_validation_issue("missing_content_delta", "sse.data[].choices[].delta.content",
                                                            "streaming response must contain assistant content deltas"));
  }
  if (!stream->done) {
    return new_failed_check_result(
        id, new_validation_issue("missing_done", "sse", "streaming response must terminate with data: [DONE]"));
  }
  if (!stream->usage) {
    return new_failed_check_result(id, new_validation_issue("missing_usage", "sse.data[].usage",
                                                            "streaming response must include prompt_tokens and completion_tokens"));
  }
  ObservedValues observed;
  // The event count and both token counts are recorded as decimal strings.
  observed.emplace("data_event_count", std::to_string(stream->events.size()));
  observed.emplace("prompt_tokens", std::to_string(stream->usage->prompt_tokens));
  observed.emplace("completion_tokens", std::to_string(stream->usage->completion_tokens));
  return passed(id, kStreamingChatPassedSummary, std::move(observed));
}

AcceptanceCheckResult check_forced_tool_call(const json::Value& answer) {
  constexpr auto id = AcceptanceCheckId::ForcedToolCall;
  auto summary = validate_openai_response(answer);
  if (!summary) return new_failed_check_result(id, std::move(summary.error()));
  // Once a Read call passes, any other tool calls in the answer are ignored.
  auto call = check_read_tool_call_arguments(summary->tool_calls);
  if (!call) return new_failed_check_result(id, std::move(call.error()));
  ObservedValues observed;
  observed.emplace("tool_call_id", std::move(call->id));
  observed.emplace("function_name", std::move(call->name));
  return passed(id, kForcedToolCallPassedSummary, std::move(observed));
}

std::expected<JudgedToolCall, ValidationIssue> check_read_tool_call_arguments(std::span<const OpenAiToolCall> calls) {
  const OpenAiToolCall* read = nullptr;
  // The first call named exactly "Read" (case-sensitive) is judged; later Read calls are ignored.
  for (const OpenAiToolCall& call : calls) {
    if (call.name == "Read") {
      read = &call;
      break;
    }
  }
  // This also covers an answer with no tool calls at all, such as one that wrote the call into its
  // text content.
  if (read == nullptr) {
    return std::unexpected(new_validation_issue(
        "missing_tool_calls", "$.choices[0].message.tool_calls",
        "forced tool-call acceptance requires protocol-level Read tool_calls, not JSON text content"));
  }
  auto arguments = parse_tool_call_arguments(*read);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  // The parsed arguments are compared whole with the value built from the path/README.md pair, so
  // a different path or any other argument shape fails.
  if (*arguments != json::Value{{"path", "README.md"}}) {
    return std::unexpected(new_validation_issue("unexpected_tool_arguments", "function.arguments",
                                                "Read tool call must use the virtual fixture path README.md"));
  }
  // The call's id and name are returned so the caller can record them as observed values.
  return JudgedToolCall{read->id, read->name};
}

}  // namespace tolmak::protocol
