/*
 * Tests validate_tool_result_history, which walks a chat message list and then checks the model's
 * final answer. The walk requires every assistant tool call to be answered by a tool message with
 * a matching id before the next non-tool message. The validator returns either the observed values
 * or the first issue. check_tool_result_continuation runs the same validation and wraps the
 * outcome in an acceptance-check result with a state, a summary text, the observed values and any
 * issue. Histories are assembled from literal macros by adjacent string concatenation, so each
 * case reads as a sequence of messages.
 */
#include "protocol/tool_history.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

using test::ExpectedIssue;
using test::issue_of;
using test::parse_json;

// The macros splice string literals at compile time. CALL, ASSISTANT_CALLS and TOOL insert their
// argument between raw-string pieces, so that argument must itself be a string literal.
#define USER R"({"role":"user","content":"Use the declared Read tool."})"
#define CALL(id) R"({"id":")" id R"(","type":"function","function":{"name":"Read","arguments":"{\"path\":\"README.md\"}"}})"
#define ASSISTANT_CALLS(calls) R"({"role":"assistant","content":null,"tool_calls":[)" calls "]}"
#define TOOL(id) R"({"role":"tool","tool_call_id":")" id R"(","content":"fixture README content"})"

// This is the smallest passing history: a user turn, one assistant call with id call_1, and its
// tool result.
constexpr const char* kRunnerHistory = "[" USER "," ASSISTANT_CALLS(CALL("call_1")) "," TOOL("call_1") "]";
// A valid answer with non-blank content and finish_reason stop. It is reused wherever a case
// targets the history rather than the answer.
constexpr const char* kStopAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"The fixture says hello."},"finish_reason":"stop"}]})";

// The observed values hold the finish reason exactly as given and the number of tool messages,
// written as a decimal string.
TEST(ToolHistoryTest, RunnerHistoryPasses) {
  auto observed = validate_tool_result_history(parse_json(kRunnerHistory), parse_json(kStopAnswer));
  ASSERT_TRUE(observed.has_value()) << serialize_validation_issue(observed.error());
  EXPECT_EQ(*observed, (ObservedValues{{"finish_reason", "stop"}, {"tool_result_count", "1"}}));
}

TEST(ToolHistoryTest, AcceptedHistories) {
  struct Case {
    const char* name;
    const char* history;
    const char* answer;
    ObservedValues observed;
  };
  // In the three-result case, calls a and b are answered in the order b then a, and a later turn
  // reuses id a; ids need only be unique within one turn. The count is 3 because tool results are
  // counted across all turns. Without a finish_reason only the count is observed, and " end" shows
  // the reason is kept untrimmed.
  const std::vector<Case> cases = {
      {"no finish reason observes only the count", kRunnerHistory,
       R"({"choices":[{"message":{"content":" ok "}}]})", {{"tool_result_count", "1"}}},
      {"untrimmed finish reason", kRunnerHistory, R"({"choices":[{"message":{"content":"x"},"finish_reason":" end"}]})",
       {{"finish_reason", " end"}, {"tool_result_count", "1"}}},
      {"two calls answered in any order, then a new turn",
       "[" USER "," ASSISTANT_CALLS(CALL("a") "," CALL("b")) "," TOOL("b") "," TOOL("a") "," USER
       "," ASSISTANT_CALLS(CALL("a")) "," TOOL("a") "," R"({"role":"assistant","content":"done"})" "]",
       kStopAnswer, {{"finish_reason", "stop"}, {"tool_result_count", "3"}}},
      {"empty role counts as a non-tool message",
       "[" R"({"role":""})" "," ASSISTANT_CALLS(CALL("a")) "," TOOL("a") "]", kStopAnswer,
       {{"finish_reason", "stop"}, {"tool_result_count", "1"}}},
      {"tool content is not examined",
       "[" ASSISTANT_CALLS(CALL("a")) "," R"({"role":"tool","tool_call_id":"a","content":5})" "]", kStopAnswer,
       {{"finish_reason", "stop"}, {"tool_result_count", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto observed = validate_tool_result_history(parse_json(c.history), parse_json(c.answer));
    // ASSERT_TRUE stops the test before a failed result is dereferenced and prints the issue that
    // refused the history.
    ASSERT_TRUE(observed.has_value()) << serialize_validation_issue(observed.error());
    EXPECT_EQ(*observed, c.observed);
  }
}

// Each case trips one rule. The path points at the message or field where the walk stopped, or at
// $.messages when the fault only shows once the list has ended.
TEST(ToolHistoryTest, RefusesWithTheFirstIssue) {
  const ExpectedIssue missing_round{"missing_tool_round", "$.messages",
                                    "history must contain an assistant tool call followed by its tool result"};
  const ExpectedIssue no_content{"missing_content", "$.choices[0].message.content",
                                 "tool-result continuation must return final assistant content"};
  struct Case {
    const char* name;
    std::string history;
    std::string answer;
    ExpectedIssue issue;
  };
  // A role that is not a string reports missing_field, the same as an absent role. "same call
  // answered twice" shows that a matched id leaves the pending set, so the second tool message
  // finds nothing to match. Ids match only exactly, and an empty id never matches. "history is
  // checked before the answer" passes null as the answer yet gets the history issue. Absent, null
  // and empty content share one message, while whitespace-only content reports another.
  const std::vector<Case> cases = {
      {"messages not an array", "{}", kStopAnswer, {"invalid_type", "$.messages", "expected a JSON array"}},
      {"message not an object", "[" USER ",null]", kStopAnswer, {"invalid_type", "$.messages[1]", "expected a JSON object"}},
      {"numeric role", "[" R"({"role":1})" "]", kStopAnswer, {"missing_field", "$.messages[0].role", "role is required"}},
      {"missing role", "[" USER ",{}]", kStopAnswer, {"missing_field", "$.messages[1].role", "role is required"}},
      {"only the first of two calls answered", "[" USER "," ASSISTANT_CALLS(CALL("a") "," CALL("b")) "," TOOL("a") "]",
       kStopAnswer,
       {"tool_result_order", "$.messages", "history ended before all assistant tool calls received a tool result"}},
      {"tool message first", "[" TOOL("a") "]", kStopAnswer,
       {"tool_result_order", "$.messages[0]", "tool result must immediately follow an assistant tool_calls message"}},
      {"tool message after a plain assistant", "[" USER R"(,{"role":"assistant","content":"x"},)" TOOL("a") "]",
       kStopAnswer,
       {"tool_result_order", "$.messages[2]", "tool result must immediately follow an assistant tool_calls message"}},
      {"tool result without id", "[" ASSISTANT_CALLS(CALL("a")) R"(,{"role":"tool","tool_call_id":null}])", kStopAnswer,
       {"missing_field", "$.messages[1].tool_call_id", "tool result must include tool_call_id"}},
      {"same call answered twice", "[" ASSISTANT_CALLS(CALL("a")) "," TOOL("a") "," TOOL("a") "]", kStopAnswer,
       {"tool_result_id_mismatch", "$.messages[2].tool_call_id", "tool result does not match a pending assistant tool call"}},
      {"empty id never matches", "[" ASSISTANT_CALLS(CALL("a")) "," TOOL("") "]", kStopAnswer,
       {"tool_result_id_mismatch", "$.messages[1].tool_call_id", "tool result does not match a pending assistant tool call"}},
      {"ids compare exactly", "[" ASSISTANT_CALLS(CALL("a")) "," TOOL("a ") "]", kStopAnswer,
       {"tool_result_id_mismatch", "$.messages[1].tool_call_id", "tool result does not match a pending assistant tool call"}},
      {"user message before the result", "[" ASSISTANT_CALLS(CALL("a")) "," USER "," TOOL("a") "]", kStopAnswer,
       {"tool_result_order", "$.messages[1]",
        "every assistant tool call must receive its tool result before the next non-tool message"}},
      {"assistant message before the result", "[" ASSISTANT_CALLS(CALL("a")) "," ASSISTANT_CALLS(CALL("b")) "]",
       kStopAnswer,
       {"tool_result_order", "$.messages[1]",
        "every assistant tool call must receive its tool result before the next non-tool message"}},
      {"duplicate ids in one turn", "[" USER "," ASSISTANT_CALLS(CALL("a") "," CALL("a")) "," TOOL("a") "]", kStopAnswer,
       {"duplicate_tool_call_id", "$.messages[1].tool_calls", "assistant tool-call ids must be unique within a turn"}},
      {"bad tool call in history", "[" R"({"role":"assistant","tool_calls":[{"id":"a","type":"custom"}]})" "]",
       kStopAnswer, {"unsupported_tool_type", "$.messages[0].tool_calls[0].type", "only function tool calls are supported"}},
      {"only user and assistant messages", "[" USER R"(,{"role":"assistant","content":"hi"}])", kStopAnswer,
       missing_round},
      {"empty history", "[]", kStopAnswer, missing_round},
      {"assistant with empty tool_calls", "[" R"({"role":"assistant","tool_calls":[]})" "]", kStopAnswer,
       missing_round},
      {"history is checked before the answer", "[]", "null", missing_round},
      {"invalid answer", kRunnerHistory, R"({"choices":[]})",
       {"invalid_value", "$.choices", "at least one choice is required"}},
      {"absent content", kRunnerHistory, R"({"choices":[{"message":{},"finish_reason":"stop"}]})", no_content},
      {"null content", kRunnerHistory, R"({"choices":[{"message":{"content":null}}]})", no_content},
      {"empty content", kRunnerHistory, R"({"choices":[{"message":{"content":""}}]})", no_content},
      {"blank content", kRunnerHistory, R"({"choices":[{"message":{"content":" \n \u3000"}}]})",
       {"missing_content", "$.choices[0].message.content", "tool-result continuation response content must not be empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // issue_of yields a never-matching placeholder when validation passes, so a history that
    // wrongly passes fails this comparison.
    EXPECT_EQ(issue_of(validate_tool_result_history(parse_json(c.history), parse_json(c.answer))), c.issue.issue());
  }
}

// Both results name the ToolResultContinuation check. The passed one carries the observed values
// and no issue. The failed one carries a fixed failure text, empty observed values and the issue.
TEST(ToolHistoryTest, CheckResultStates) {
  const AcceptanceCheckResult passed = check_tool_result_continuation(parse_json(kRunnerHistory), parse_json(kStopAnswer));
  EXPECT_EQ(passed, (AcceptanceCheckResult{AcceptanceCheckId::ToolResultContinuation, AcceptanceCheckState::Passed,
                                           "工具结果续轮通过",
                                           {{"finish_reason", "stop"}, {"tool_result_count", "1"}},
                                           std::nullopt}));

  // The message lacks content, so the result fails with the missing_content issue for choice 0,
  // and no finish reason or count is observed.
  const AcceptanceCheckResult failed =
      check_tool_result_continuation(parse_json(kRunnerHistory), parse_json(R"({"choices":[{"message":{}}]})"));
  EXPECT_EQ(failed, (AcceptanceCheckResult{AcceptanceCheckId::ToolResultContinuation, AcceptanceCheckState::Failed,
                                           "验收失败", {},
                                           new_validation_issue("missing_content", "$.choices[0].message.content",
                                                                "tool-result continuation must return final assistant content")}));
}

}  // namespace
}  // namespace tolmak::protocol
