/*
 * Runs the five acceptance checks in order against a LocalApi and records each outcome in a report
 * that starts as five not_run placeholders. Discovery asks /health and /v1/models; only a listed
 * model id unlocks the chat checks, and without one every later check is marked skipped. The
 * forced tool call hands its calls to the continuation, which is skipped when none come through.
 * Chat checks that pass their content rules are then held to an expected finish reason, stop or
 * tool_calls.
 */
#include "protocol/acceptance_runner.hpp"

#include <utility>

#include "protocol/acceptance_checks.hpp"
#include "protocol/acceptance_requests.hpp"
#include "protocol/openai_response.hpp"
#include "protocol/sse_stream.hpp"
#include "protocol/tool_history.hpp"

namespace tolmak::protocol {
namespace {

class LoopbackLocalApi final : public LocalApi {
 public:
  // Keeps a reference to the config, so the config must outlive this object;
  // run_protocol_acceptance holds both only for the call.
  explicit LoopbackLocalApi(const AcceptanceRunConfig& config) : config_(config) {}
  LocalApiOutcome get(LocalApiEndpoint endpoint) override { return get_local_api_endpoint(config_, endpoint); }
  LocalApiOutcome post_chat_completions(const json::Value& body) override {
    return post_local_chat_completions(config_, body);
  }

 private:
  const AcceptanceRunConfig& config_;
};

AcceptanceCheckResult skipped(AcceptanceCheckId id, std::string_view summary) {
  return AcceptanceCheckResult{id, AcceptanceCheckState::Skipped, std::string(summary), {}, std::nullopt};
}

// For expected "stop" the message reads "expected stop finish reason".
AcceptanceCheckResult finish_reason_failure(AcceptanceCheckId id, std::string_view path, std::string_view expected) {
  return new_failed_check_result(id, new_validation_issue_owned_message("unexpected_finish_reason", path,
                                                                        "expected " + std::string(expected) +
                                                                            " finish reason"));
}

// Replaces the entry with the same id; an id not in the list is appended.
void store(std::vector<AcceptanceCheckResult>& results, AcceptanceCheckResult result) {
  // Ids stay unique in the report, since it starts with one entry per id and matches are replaced,
  // so the first match is the only one.
  for (AcceptanceCheckResult& entry : results) {
    if (entry.id == result.id) {
      entry = std::move(result);
      return;
    }
  }
  results.push_back(std::move(result));
}

// A chat answer's JSON value, or the failed result of the check that asked.
std::expected<json::Value, AcceptanceCheckResult> ok_json_answer(AcceptanceCheckId id, LocalApiOutcome outcome) {
  // A transport failure becomes the request-failure result; a non-200 status or an unparsable body
  // becomes a failed result carrying that issue.
  if (!outcome) return std::unexpected(request_failure_check_result(id, outcome.error()));
  auto value = expect_ok_json_response(std::move(*outcome), LocalApiEndpoint::ChatCompletions);
  if (!value) return std::unexpected(new_failed_check_result(id, std::move(value.error())));
  return std::move(*value);
}

AcceptanceCheckResult run_non_streaming_chat(LocalApi& api, std::string_view model_id) {
  constexpr auto id = AcceptanceCheckId::NonStreamingChat;
  auto answer = ok_json_answer(id, api.post_chat_completions(build_plain_chat_request(model_id)));
  if (!answer) return std::move(answer.error());
  return require_finish_reason(check_non_streaming_chat(*answer), *answer, "stop");
}

AcceptanceCheckResult run_streaming_chat(LocalApi& api, std::string_view model_id) {
  constexpr auto id = AcceptanceCheckId::StreamingChatAndUsage;
  auto outcome = api.post_chat_completions(build_streaming_chat_request(model_id));
  if (!outcome) return request_failure_check_result(id, outcome.error());
  // The stream is judged as raw text, not one JSON value, so the status is checked here instead of
  // through ok_json_answer.
  if (outcome->status != 200) {
    return new_failed_check_result(
        id, unexpected_http_status_issue(endpoint_path(LocalApiEndpoint::ChatCompletions), outcome->status));
  }
  return require_stream_finish_reason(check_streaming_chat_and_usage(outcome->body), outcome->body, "stop");
}

// The result, and the answer's tool calls when it passed.
std::pair<AcceptanceCheckResult, std::vector<OpenAiToolCall>> run_forced_tool_call(LocalApi& api,
                                                                                   std::string_view model_id) {
  constexpr auto id = AcceptanceCheckId::ForcedToolCall;
  auto answer = ok_json_answer(
      id, api.post_chat_completions(build_forced_tool_call_request(model_id, forced_tool_call_messages())));
  if (!answer) return {std::move(answer.error()), {}};
  AcceptanceCheckResult result = require_finish_reason(check_forced_tool_call(*answer), *answer, "tool_calls");
  std::vector<OpenAiToolCall> calls;
  if (result.state == AcceptanceCheckState::Passed) {
    // The calls come from a second validation of the same answer; if it fails, calls stays empty
    // and the continuation is skipped.
    if (auto summary = validate_openai_response(*answer)) calls = std::move(summary->tool_calls);
  }
  return {std::move(result), std::move(calls)};
}

AcceptanceCheckResult run_tool_result_continuation(LocalApi& api, std::string_view model_id,
                                                   const std::vector<OpenAiToolCall>& calls) {
  constexpr auto id = AcceptanceCheckId::ToolResultContinuation;
  // An empty list, as after any non-passing forced call, skips the continuation with its own
  // summary.
  if (calls.empty()) return skipped(id, kSkippedAfterToolCallSummary);
  // Only the first call's id is tested; an empty one fails the check before any request is sent.
  if (calls.front().id.empty()) {
    return new_failed_check_result(id, new_validation_issue("missing_tool_calls", "$.choices[0].message.tool_calls",
                                                            "forced tool call produced no protocol tool call id"));
  }
  // The same history goes into the request and to the judge, so the answer is checked against what
  // was sent.
  json::Value history = build_tool_result_history(calls);
  auto answer = ok_json_answer(id, api.post_chat_completions(build_tool_result_continuation_request(model_id, history)));
  if (!answer) return std::move(answer.error());
  return require_finish_reason(check_tool_result_continuation(history, *answer), *answer, "stop");
}

}  // namespace

AcceptanceReport run_protocol_acceptance(const AcceptanceRunConfig& config) {
  LoopbackLocalApi api(config);
  return run_protocol_acceptance(api);
}

AcceptanceReport run_protocol_acceptance(LocalApi& api) {
  // Starting from placeholders fixes all five entries in check order; store then replaces each in
  // place.
  AcceptanceReport report{new_pending_check_results(kAllAcceptanceCheckIds)};
  std::vector<AcceptanceCheckResult>& results = report.checks;

  // Both are always asked, whatever the first answered.
  LocalApiOutcome health = api.get(LocalApiEndpoint::Health);
  LocalApiOutcome models = api.get(LocalApiEndpoint::Models);
  AcceptanceCheckResult discovery = evaluate_health_and_models(std::move(health), std::move(models));
  // The model id is read from the discovery result's observed values, which are filled only when
  // discovery passed.
  const auto listed = discovery.observed.find("model_id");
  const std::optional<std::string> model_id =
      listed == discovery.observed.end() ? std::nullopt : std::optional<std::string>(listed->second);
  store(results, std::move(discovery));
  // Without a model id no chat request is sent: the four later checks become skipped and the
  // report returns early.
  if (!model_id) {
    skip_checks_after_health_failure(results);
    return report;
  }

  store(results, run_non_streaming_chat(api, *model_id));
  store(results, run_streaming_chat(api, *model_id));
  auto [forced, calls] = run_forced_tool_call(api, *model_id);
  store(results, std::move(forced));
  store(results, run_tool_result_continuation(api, *model_id, calls));
  return report;
}

AcceptanceCheckResult require_finish_reason(AcceptanceCheckResult result, const json::Value& answer,
                                            std::string_view expected) {
  // A non-passed result keeps its own error; the finish reason is judged only after the check's
  // content rules passed.
  if (result.state != AcceptanceCheckState::Passed) return result;
  auto summary = validate_openai_response(answer);
  // A validation failure counts the same as a wrong reason; for example finish_reason "length"
  // when "stop" is expected fails at $.choices[0].finish_reason.
  if (summary && summary->finish_reason == expected) return result;
  return finish_reason_failure(result.id, "$.choices[0].finish_reason", expected);
}

AcceptanceCheckResult require_stream_finish_reason(AcceptanceCheckResult result, std::string_view body,
                                                   std::string_view expected) {
  if (result.state != AcceptanceCheckState::Passed) return result;
  auto stream = validate_sse_stream(body);
  // A body that does not validate, or whose first string finish reason is absent or differs, fails
  // the check.
  if (stream && first_stream_finish_reason(stream->events) == expected) return result;
  return finish_reason_failure(result.id, "sse.data[].choices[].finish_reason", expected);
}

std::optional<std::string> first_stream_finish_reason(std::span<const json::Value> events) {
  for (const json::Value& event : events) {
    const json::Value* choices = json::find(event, "choices");
    // Events without a non-empty choices array, such as a usage event with empty choices, are
    // passed over.
    if (choices == nullptr || !choices->is_array() || choices->empty()) continue;
    const json::Value* reason = json::find(choices->front(), "finish_reason");
    if (reason == nullptr) continue;
    // A non-string finish_reason, such as null in a content delta, is passed over, so the first
    // string wins.
    if (auto text = json::string_of(*reason)) return std::string(*text);
  }
  return std::nullopt;
}

void skip_checks_after_health_failure(std::vector<AcceptanceCheckResult>& results) {
  for (AcceptanceCheckId id : kAllAcceptanceCheckIds) {
    // Discovery keeps its own failed result; every other id is overwritten with the skipped
    // summary.
    if (id == AcceptanceCheckId::HealthAndModels) continue;
    store(results, skipped(id, kSkippedAfterHealthSummary));
  }
}

}  // namespace tolmak::protocol
