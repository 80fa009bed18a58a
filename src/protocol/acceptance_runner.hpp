// The acceptance run: five checks against the local server's chat API, in a
// fixed order, every failure a check result. It blocks the calling thread
// for its whole duration (at most six exchanges, each bounded by the
// configured time-out), keeps nothing between runs and never retries.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "protocol/acceptance_report.hpp"
#include "protocol/local_api.hpp"

namespace tolmak::protocol {

// Where a run sends its requests. The loopback form uses the local API
// calls; the run holds the reference only for its duration.
class LocalApi {
 public:
  virtual ~LocalApi() = default;
  virtual LocalApiOutcome get(LocalApiEndpoint endpoint) = 0;
  virtual LocalApiOutcome post_chat_completions(const json::Value& body) = 0;
};

// Five results in check order, none not_run.
AcceptanceReport run_protocol_acceptance(const AcceptanceRunConfig& config);
AcceptanceReport run_protocol_acceptance(LocalApi& api);

// A passed result stays passed only when the answer's finish reason is
// exactly `expected`; otherwise it fails with "unexpected_finish_reason".
// Other results pass through unchanged.
AcceptanceCheckResult require_finish_reason(AcceptanceCheckResult result, const json::Value& answer,
                                            std::string_view expected);
// The same for a streamed body, judged by its first string finish reason.
AcceptanceCheckResult require_stream_finish_reason(AcceptanceCheckResult result, std::string_view body,
                                                   std::string_view expected);

// The first string finish_reason of an event's first choice, in event order.
std::optional<std::string> first_stream_finish_reason(std::span<const json::Value> events);

// Checks after health_and_models become skipped.
void skip_checks_after_health_failure(std::vector<AcceptanceCheckResult>& results);

}  // namespace tolmak::protocol
