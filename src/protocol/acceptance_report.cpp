/*
 * Maps check ids and states to their wire names and builds the report's JSON. Pending and failed
 * results are made here, each result becomes an ordered JSON object, and the report wraps them in
 * a checks array written compactly.
 */
#include "protocol/acceptance_report.hpp"

#include <utility>

namespace tolmak::protocol {

std::string_view serialized_name(AcceptanceCheckId id) {
  switch (id) {
    case AcceptanceCheckId::HealthAndModels: return "health_and_models";
    case AcceptanceCheckId::NonStreamingChat: return "non_streaming_chat";
    case AcceptanceCheckId::StreamingChatAndUsage: return "streaming_chat_and_usage";
    case AcceptanceCheckId::ForcedToolCall: return "forced_tool_call";
    case AcceptanceCheckId::ToolResultContinuation: return "tool_result_continuation";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unlisted integer;
  // it falls back to the first check's name rather than returning nothing.
  return "health_and_models";
}

std::string_view serialized_name(AcceptanceCheckState state) {
  switch (state) {
    case AcceptanceCheckState::NotRun: return "not_run";
    case AcceptanceCheckState::Passed: return "passed";
    case AcceptanceCheckState::Failed: return "failed";
    case AcceptanceCheckState::Skipped: return "skipped";
  }
  return "not_run";
}

std::vector<AcceptanceCheckResult> new_pending_check_results(std::span<const AcceptanceCheckId> ids) {
  std::vector<AcceptanceCheckResult> results;
  results.reserve(ids.size());
  for (AcceptanceCheckId id : ids) {
    // Each placeholder carries the not-run summary, no observed values and no error, so a report
    // built from kAllAcceptanceCheckIds starts as five not_run entries.
    results.push_back(AcceptanceCheckResult{id, AcceptanceCheckState::NotRun, std::string(kNotRunSummary), {}, {}});
  }
  return results;
}

AcceptanceCheckResult new_failed_check_result(AcceptanceCheckId id, ValidationIssue issue) {
  return AcceptanceCheckResult{id, AcceptanceCheckState::Failed, std::string(kFailedSummary), {}, std::move(issue)};
}

json::Ordered to_json(const AcceptanceCheckResult& result) {
  json::Ordered out = json::Ordered::object();
  out["id"] = serialized_name(result.id);
  out["state"] = serialized_name(result.state);
  out["summary"] = result.summary;
  json::Ordered observed = json::Ordered::object();
  // Because the map iterates keys in byte order, the observed object is written in that order too.
  for (const auto& [key, value] : result.observed) observed[key] = value;  // map order = byte order
  out["observed"] = std::move(observed);
  // A result without an error writes an explicit JSON null, so the error member appears in every
  // result.
  out["error"] = result.error ? to_json(*result.error) : json::Ordered(nullptr);
  return out;
}

std::string serialize_acceptance_report(const AcceptanceReport& report) {
  json::Ordered checks = json::Ordered::array();
  for (const AcceptanceCheckResult& result : report.checks) checks.push_back(to_json(result));
  json::Ordered out = json::Ordered::object();
  out["checks"] = std::move(checks);
  return json::dump_compact(out);
}

}  // namespace tolmak::protocol
