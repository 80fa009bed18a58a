// Judging what the local server answered during an acceptance run: each
// answer becomes one passed or failed check result. Pure functions; nothing
// here sends a request.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "protocol/acceptance_report.hpp"
#include "protocol/local_api.hpp"
#include "protocol/openai_response.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

inline constexpr std::string_view kHealthAndModelsPassedSummary = "健康检查和模型发现通过";
inline constexpr std::string_view kNonStreamingChatPassedSummary = "非流式聊天通过";
inline constexpr std::string_view kStreamingChatPassedSummary = "流式聊天、用量和终止事件通过";
inline constexpr std::string_view kForcedToolCallPassedSummary = "强制 Read 工具调用通过";

// ("unexpected_http_status", path, "expected HTTP 200, received {status}").
ValidationIssue unexpected_http_status_issue(std::string_view path, std::uint16_t status);

// The failed result of a call that got no readable answer, at "loopback".
AcceptanceCheckResult request_failure_check_result(AcceptanceCheckId id, LocalApiRequestError error);

// A 200 answer's body parsed as one JSON value of any type; otherwise the
// status or parse issue at the endpoint's path.
std::expected<json::Value, ValidationIssue> expect_ok_json_response(LocalApiResponse response,
                                                                    LocalApiEndpoint endpoint);

// The health_and_models result from the two GET outcomes. The /health body is
// never examined.
AcceptanceCheckResult evaluate_health_and_models(LocalApiOutcome health, LocalApiOutcome models);

// Both statuses must be 200 and `models` must list a first model with a
// non-blank id; observed: health_status, model_id (untrimmed), models_status.
AcceptanceCheckResult check_health_and_models(std::uint16_t health_status, std::uint16_t models_status,
                                              const json::Value& models);

// A valid answer with non-blank content; observed: model_id and
// finish_reason, each only when the answer has it.
AcceptanceCheckResult check_non_streaming_chat(const json::Value& answer);

// A valid stream of at least two JSON events with a content delta, [DONE]
// and usage; observed: data_event_count and the last usage's token counts.
AcceptanceCheckResult check_streaming_chat_and_usage(std::string_view body);

// A valid answer whose first Read call asks for README.md; observed:
// tool_call_id and function_name of that call.
AcceptanceCheckResult check_forced_tool_call(const json::Value& answer);

struct JudgedToolCall {
  std::string id;
  std::string name;

  bool operator==(const JudgedToolCall&) const = default;
};

// The first call named exactly "Read", whose arguments must be the object
// {"path":"README.md"} and nothing else.
std::expected<JudgedToolCall, ValidationIssue> check_read_tool_call_arguments(std::span<const OpenAiToolCall> calls);

}  // namespace tolmak::protocol
