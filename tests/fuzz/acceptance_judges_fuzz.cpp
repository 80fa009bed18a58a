// Runs the acceptance checks against answers made from the input, with no
// server: the input is split at 0x1E into the answers of the run's requests,
// in order. An answer is "F" (no answer), "U" (unreadable), three digits and
// a space then the body (that status), or else a body answered with 200.
// Missing answers are "F". Checks that the run never crashes, always reports
// five results in check order with none left not_run, keeps each state's
// shape, sends nothing after a failed discovery, and only ever sends chat
// requests that the request validator accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "protocol/acceptance_runner.hpp"
#include "protocol/openai_request.hpp"

namespace {

using namespace tolmak;
using namespace tolmak::protocol;

class ScriptedApi final : public LocalApi {
 public:
  explicit ScriptedApi(std::string_view input) {
    for (;;) {
      const std::size_t end = input.find('\x1e');
      answers_.push_back(input.substr(0, end));
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
  }

  LocalApiOutcome get(LocalApiEndpoint) override { return next(); }

  LocalApiOutcome post_chat_completions(const json::Value& body) override {
    ++posts;
    if (validate_openai_request(body)) __builtin_trap();
    return next();
  }

  int posts = 0;

 private:
  LocalApiOutcome next() {
    if (used_ >= answers_.size()) return std::unexpected(LocalApiRequestError::RequestFailed);
    std::string_view answer = answers_[used_++];
    if (answer == "F") return std::unexpected(LocalApiRequestError::RequestFailed);
    if (answer == "U") return std::unexpected(LocalApiRequestError::ResponseUnreadable);
    std::uint16_t status = 200;
    if (answer.size() >= 4 && text::is_ascii_digit(answer[0]) && text::is_ascii_digit(answer[1]) &&
        text::is_ascii_digit(answer[2]) && answer[3] == ' ') {
      status = static_cast<std::uint16_t>((answer[0] - '0') * 100 + (answer[1] - '0') * 10 + (answer[2] - '0'));
      answer.remove_prefix(4);
    }
    // What the real body reader refuses never reaches the checks.
    if (!text::is_valid_utf8(answer) || answer.size() >= kLocalApiBodyLimit) {
      return std::unexpected(LocalApiRequestError::ResponseUnreadable);
    }
    return LocalApiResponse{status, std::string(answer)};
  }

  std::vector<std::string_view> answers_;
  std::size_t used_ = 0;
};

void check_shape(const AcceptanceCheckResult& result) {
  switch (result.state) {
    case AcceptanceCheckState::NotRun: __builtin_trap();
    case AcceptanceCheckState::Passed:
      if (result.error || result.summary == kFailedSummary) __builtin_trap();
      break;
    case AcceptanceCheckState::Failed:
      if (!result.error || !result.observed.empty() || result.summary != kFailedSummary) __builtin_trap();
      if (result.error->code.empty() || result.error->path.empty() || result.error->message.empty()) __builtin_trap();
      break;
    case AcceptanceCheckState::Skipped:
      if (result.error || !result.observed.empty()) __builtin_trap();
      if (result.summary != kSkippedAfterHealthSummary && result.summary != kSkippedAfterToolCallSummary) {
        __builtin_trap();
      }
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptedApi api(std::string_view(reinterpret_cast<const char*>(data), size));
  const AcceptanceReport report = run_protocol_acceptance(api);
  if (report.checks.size() != kAllAcceptanceCheckIds.size()) __builtin_trap();
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    if (report.checks[i].id != kAllAcceptanceCheckIds[i]) __builtin_trap();
    check_shape(report.checks[i]);
  }
  const bool discovered = report.checks[0].state == AcceptanceCheckState::Passed;
  if (!discovered && api.posts != 0) __builtin_trap();
  if (discovered && api.posts < 3) __builtin_trap();
  if (report.checks[3].state != AcceptanceCheckState::Passed &&
      report.checks[4].state != AcceptanceCheckState::Skipped && discovered) {
    __builtin_trap();
  }
  if (!json::parse(serialize_acceptance_report(report))) __builtin_trap();
  return 0;
}
