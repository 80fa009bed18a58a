// The tool-result continuation check: the sent history must obey the
// tool-call protocol and the answer must carry non-blank content. Pure.
#pragma once

#include <expected>

#include "common/json.hpp"
#include "protocol/acceptance_report.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

// "tool_result_count" and, when the answer has one, "finish_reason"; or the
// first issue of the history, then of the answer.
std::expected<ObservedValues, ValidationIssue> validate_tool_result_history(const json::Value& messages,
                                                                            const json::Value& answer);

// The tool_result_continuation result: passed with "工具结果续轮通过" and the
// observed values, or failed with the issue.
AcceptanceCheckResult check_tool_result_continuation(const json::Value& history, const json::Value& answer);

}  // namespace tolmak::protocol
