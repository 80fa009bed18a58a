// The acceptance report: one result per check, and its JSON form. Plain
// values; a report owns all of its texts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

// In the order the checks run and are reported.
enum class AcceptanceCheckId : std::uint8_t {
  HealthAndModels = 0,
  NonStreamingChat = 1,
  StreamingChatAndUsage = 2,
  ForcedToolCall = 3,
  ToolResultContinuation = 4,
};

enum class AcceptanceCheckState : std::uint8_t {
  NotRun = 0,
  Passed = 1,
  Failed = 2,
  Skipped = 3,
};

inline constexpr std::array<AcceptanceCheckId, 5> kAllAcceptanceCheckIds = {
    AcceptanceCheckId::HealthAndModels, AcceptanceCheckId::NonStreamingChat,
    AcceptanceCheckId::StreamingChatAndUsage, AcceptanceCheckId::ForcedToolCall,
    AcceptanceCheckId::ToolResultContinuation};

// "health_and_models", ..., and "not_run", "passed", "failed", "skipped".
std::string_view serialized_name(AcceptanceCheckId id);
std::string_view serialized_name(AcceptanceCheckState state);

// Values a check saw, keys unique and in byte order.
using ObservedValues = std::map<std::string, std::string>;

inline constexpr std::string_view kNotRunSummary = "尚未运行";
inline constexpr std::string_view kFailedSummary = "验收失败";
inline constexpr std::string_view kSkippedAfterHealthSummary = "健康检查或模型发现未通过，未发送后续请求";
inline constexpr std::string_view kSkippedAfterToolCallSummary = "强制工具调用未通过，未执行工具结果续轮";

struct AcceptanceCheckResult {
  AcceptanceCheckId id = AcceptanceCheckId::HealthAndModels;
  AcceptanceCheckState state = AcceptanceCheckState::NotRun;
  std::string summary;
  ObservedValues observed;               // empty unless passed
  std::optional<ValidationIssue> error;  // present exactly when failed

  bool operator==(const AcceptanceCheckResult&) const = default;
};

struct AcceptanceReport {
  std::vector<AcceptanceCheckResult> checks;

  bool operator==(const AcceptanceReport&) const = default;
};

// One not_run placeholder per id, in the given order.
std::vector<AcceptanceCheckResult> new_pending_check_results(std::span<const AcceptanceCheckId> ids);

// A failed result: summary "验收失败", nothing observed, the issue as error.
AcceptanceCheckResult new_failed_check_result(AcceptanceCheckId id, ValidationIssue issue);

// {"id":..,"state":..,"summary":..,"observed":{..},"error":null|{..}}, members in that order.
json::Ordered to_json(const AcceptanceCheckResult& result);

// {"checks":[...]} written compactly; non-ASCII text is not escaped.
std::string serialize_acceptance_report(const AcceptanceReport& report);

}  // namespace tolmak::protocol
