/*
 * Checks that a conversation history holds a completed tool round, and that the answer continuing
 * it carries final content. validate_tool_result_history feeds each message to walk_message, which
 * keeps a HistoryWalk across messages. An assistant message with tool calls opens a turn with its
 * ids pending, and each tool message must close one of them before any other message comes. The
 * answer is then reduced by validate_openai_response, and check_tool_result_continuation turns the
 * outcome into an acceptance check result.
 */
#include "protocol/tool_history.hpp"

#include <set>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "protocol/openai_response.hpp"

namespace tolmak::protocol {
namespace {

constexpr std::string_view kContentPath = "$.choices[0].message.content";

// State carried from one message to the next: the ids still awaiting a result, whether a tool-call
// turn is open, whether any turn has been seen, and how many results were matched in all.
// std::less<> lets find take a string_view.
struct HistoryWalk {
  std::set<std::string, std::less<>> pending_ids;
  bool turn_open = false;
  bool turn_seen = false;
  std::size_t tool_result_count = 0;
};

std::optional<ValidationIssue> walk_message(const json::Value& message, const std::string& path, HistoryWalk& walk) {
  if (!message.is_object()) return expected_object_issue(path);

  const json::Value* role_value = json::find(message, "role");
  // Any string role passes here, even "" or an unknown one. Only tool and assistant are treated
  // specially.
  const auto role = role_value ? json::string_of(*role_value) : std::nullopt;
  if (!role) return new_validation_issue_owned_path("missing_field", child_path(path, "role"), "role is required");

  if (*role == "tool") {
    // A tool message right after a user message, with no open turn, fails here.
    if (!walk.turn_open) {
      return new_validation_issue_cloned_path("tool_result_order", path,
                                              "tool result must immediately follow an assistant tool_calls message");
    }
    const json::Value* id_value = json::find(message, "tool_call_id");
    const auto id = id_value ? json::string_of(*id_value) : std::nullopt;
    if (!id) {
      return new_validation_issue_owned_path("missing_field", child_path(path, "tool_call_id"),
                                             "tool result must include tool_call_id");
    }
    const auto pending = walk.pending_ids.find(*id);
    if (pending == walk.pending_ids.end()) {
      return new_validation_issue_owned_path("tool_result_id_mismatch", child_path(path, "tool_call_id"),
                                             "tool result does not match a pending assistant tool call");
    }
    // Erasing the id makes a second result for the same call fail as a mismatch.
    walk.pending_ids.erase(pending);
    ++walk.tool_result_count;
    return std::nullopt;
  }

  // An open turn with nothing pending means every call was answered, so the turn simply closes.
  if (walk.turn_open && !walk.pending_ids.empty()) {
    return new_validation_issue_cloned_path(
        "tool_result_order", path, "every assistant tool call must receive its tool result before the next non-tool message");
  }
  walk.turn_open = false;
  walk.pending_ids.clear();

  if (*role != "assistant") return std::nullopt;
  const std::string calls_path = child_path(path, "tool_calls");
  auto calls = optional_tool_call_list(json::find(message, "tool_calls"), calls_path);
  if (!calls) return std::move(calls.error());
  if (calls->empty()) return std::nullopt;

  std::set<std::string, std::less<>> ids;
  for (OpenAiToolCall& call : *calls) ids.insert(std::move(call.id));
  // The set drops repeats, so ids ["a", "a"] give a set of 1 against 2 calls.
  if (ids.size() != calls->size()) {
    return new_validation_issue_cloned_path("duplicate_tool_call_id", calls_path,
                                            "assistant tool-call ids must be unique within a turn");
  }
  walk.pending_ids = std::move(ids);
  walk.turn_open = true;
  walk.turn_seen = true;
  return std::nullopt;
}

}  // namespace

std::expected<ObservedValues, ValidationIssue> validate_tool_result_history(const json::Value& messages,
                                                                            const json::Value& answer) {
  if (!messages.is_array()) return std::unexpected(expected_array_issue("$.messages"));

  HistoryWalk walk;
  std::size_t index = 0;
  for (const json::Value& message : messages) {
    if (auto issue = walk_message(message, element_path("$.messages", index), walk)) {
      return std::unexpected(std::move(*issue));
    }
    ++index;
  }
  // A history that ends with calls still unanswered fails here.
  if (walk.turn_open && !walk.pending_ids.empty()) {
    return std::unexpected(new_validation_issue("tool_result_order", "$.messages",
                                                "history ended before all assistant tool calls received a tool result"));
  }
  if (!walk.turn_seen || walk.tool_result_count == 0) {
    return std::unexpected(new_validation_issue("missing_tool_round", "$.messages",
                                                "history must contain an assistant tool call followed by its tool result"));
  }

  auto summary = validate_openai_response(answer);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // Content "" has already become none, so it gets the first message. Other content that
  // text::is_blank reports gets the second.
  if (!summary->content) {
    return std::unexpected(new_validation_issue("missing_content", kContentPath,
                                                "tool-result continuation must return final assistant content"));
  }
  if (text::is_blank(*summary->content)) {
    return std::unexpected(new_validation_issue("missing_content", kContentPath,
                                                "tool-result continuation response content must not be empty"));
  }

  ObservedValues observed;
  // The count covers all turns and is written in decimal: two results give "2".
  observed.emplace("tool_result_count", std::to_string(walk.tool_result_count));
  if (summary->finish_reason) observed.emplace("finish_reason", std::move(*summary->finish_reason));
  return observed;
}

AcceptanceCheckResult check_tool_result_continuation(const json::Value& history, const json::Value& answer) {
  auto observed = validate_tool_result_history(history, answer);
  if (!observed) return new_failed_check_result(AcceptanceCheckId::ToolResultContinuation, std::move(observed.error()));
  return AcceptanceCheckResult{AcceptanceCheckId::ToolResultContinuation, AcceptanceCheckState::Passed,
                               "工具结果续轮通过", std::move(*observed), std::nullopt};
}

}  // namespace tolmak::protocol
