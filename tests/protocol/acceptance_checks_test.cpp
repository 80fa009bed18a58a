/*
 * Tests the acceptance checks that judge a local server's answers: health and models, a
 * non-streaming chat, a streaming chat with usage, and a forced Read tool call. It also covers how
 * a failed request or an unreadable body becomes a failed result. Most tests run a table of cases
 * through one check function and hand each result to expect_verdict. Many cases pin down which
 * issue wins when several apply.
 */
#include "protocol/acceptance_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

using test::ExpectedIssue;
using test::parse_json;

// A passed result's observed values, or the failed result's issue; exactly
// one of the two is expected.
struct Verdict {
  // Both constructors are implicit, so a case table can give either ObservedValues or an
  // ExpectedIssue in one field; the other member stays empty.
  Verdict(ObservedValues o) : observed(std::move(o)) {}
  Verdict(ExpectedIssue i) : issue(std::move(i)) {}

  std::optional<ObservedValues> observed;
  std::optional<ExpectedIssue> issue;
};

// For a passed verdict, this checks state, summary, observed values and that no error is set; a
// wrong failure prints its serialized issue. For a failed verdict, it compares the whole result
// with new_failed_check_result for the same id and issue, so a stray summary or observed value
// also fails.
void expect_verdict(const AcceptanceCheckResult& result, AcceptanceCheckId id, std::string_view passed_summary,
                    const Verdict& verdict) {
  EXPECT_EQ(result.id, id);
  if (verdict.observed) {
    EXPECT_EQ(result.state, AcceptanceCheckState::Passed) << (result.error ? serialize_validation_issue(*result.error) : "");
    EXPECT_EQ(result.summary, passed_summary);
    EXPECT_EQ(result.observed, *verdict.observed);
    EXPECT_FALSE(result.error.has_value());
  } else {
    EXPECT_EQ(result, new_failed_check_result(id, verdict.issue->issue()));
  }
}

// Shorthands for the two kinds of LocalApiOutcome: an HTTP answer with status and body, or a
// request error wrapped in std::unexpected.
LocalApiOutcome answered(std::uint16_t status, std::string body) { return LocalApiResponse{status, std::move(body)}; }
LocalApiOutcome failed(LocalApiRequestError error) { return std::unexpected(error); }

// The issues that the two request errors map to, with the path loopback rather than an endpoint.
const ExpectedIssue kRequestFailed{"acceptance_request_failed", "loopback", "local loopback request failed or timed out"};
const ExpectedIssue kUnreadable{"acceptance_response_unreadable", "loopback",
                                "local response could not be read within the safety limit"};

// The empty summary is never compared, because both verdicts here are issues.
TEST(AcceptanceChecksTest, RequestFailureResults) {
  expect_verdict(request_failure_check_result(AcceptanceCheckId::ForcedToolCall, LocalApiRequestError::RequestFailed),
                 AcceptanceCheckId::ForcedToolCall, "", kRequestFailed);
  expect_verdict(
      request_failure_check_result(AcceptanceCheckId::NonStreamingChat, LocalApiRequestError::ResponseUnreadable),
      AcceptanceCheckId::NonStreamingChat, "", kUnreadable);
}

TEST(AcceptanceChecksTest, ExpectOkJsonResponse) {
  struct Case {
    const char* name;
    LocalApiResponse response;
    LocalApiEndpoint endpoint;
    std::optional<std::string> value;  // compact JSON of the parsed value
    ExpectedIssue issue;
  };
  // The status is checked before the body, so a 302 with a non-JSON body reports the status. The
  // body must be exactly one JSON value: white space around it is allowed (" 3 " gives 3), but an
  // empty body, trailing text or a leading byte order mark is invalid. The object's expected text
  // lists its keys sorted, as dump_compact is expected to print them.
  const std::vector<Case> cases = {
      {"any JSON type is returned", {200, " 3 "}, LocalApiEndpoint::ChatCompletions, "3", {}},
      {"an object", {200, R"({"b":1,"a":[]})"}, LocalApiEndpoint::Models, R"({"a":[],"b":1})", {}},
      {"201 is not 200", {201, "{}"}, LocalApiEndpoint::ChatCompletions, std::nullopt,
       {"unexpected_http_status", "/v1/chat/completions", "expected HTTP 200, received 201"}},
      {"status before body", {302, "not json"}, LocalApiEndpoint::Models, std::nullopt,
       {"unexpected_http_status", "/v1/models", "expected HTTP 200, received 302"}},
      {"empty body", {200, ""}, LocalApiEndpoint::Models, std::nullopt,
       {"invalid_json", "/v1/models", "response body is not valid JSON"}},
      {"trailing text", {200, "{} {}"}, LocalApiEndpoint::ChatCompletions, std::nullopt,
       {"invalid_json", "/v1/chat/completions", "response body is not valid JSON"}},
      {"byte order mark", {200, "\xEF\xBB\xBF{}"}, LocalApiEndpoint::ChatCompletions, std::nullopt,
       {"invalid_json", "/v1/chat/completions", "response body is not valid JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = expect_ok_json_response(c.response, c.endpoint);
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << serialize_validation_issue(value.error());
      EXPECT_EQ(json::dump_compact(*value), *c.value);
    } else {
      EXPECT_EQ(test::issue_of(value), c.issue.issue());
    }
  }
}

TEST(AcceptanceChecksTest, HealthAndModels) {
  const auto models_issue = [](const char* path, const char* message) {
    return ExpectedIssue{"invalid_models_response", path, message};
  };
  const ExpectedIssue no_array = models_issue("$.data", "expected a non-empty OpenAI models data array");
  const ExpectedIssue no_model = models_issue("$.data[0]", "expected at least one model object");
  const ExpectedIssue no_id = models_issue("$.data[0].id", "model id is required");
  struct Case {
    const char* name;
    std::uint16_t health;
    std::uint16_t models;
    const char* body;
    Verdict verdict;
  };
  // Issues follow the order of the steps: health status, then models status, then the data array,
  // its first element, and that element's id. Only the first model counts, so a later empty id or
  // the number 7 is ignored. The id is observed untrimmed, yet an id of only white space, even
  // U+3000, counts as missing.
  const std::vector<Case> cases = {
      {"first of several models, untrimmed", 200, 200, R"({"data":[{"id":" a b "},{"id":""},7]})",
       ObservedValues{{"health_status", "200"}, {"model_id", " a b "}, {"models_status", "200"}}},
      {"health status first", 503, 500, "null", ExpectedIssue{"unexpected_http_status", "/health", "expected HTTP 200, received 503"}},
      {"models status", 200, 404, "null",
       ExpectedIssue{"unexpected_http_status", "/v1/models", "expected HTTP 200, received 404"}},
      {"top-level array", 200, 200, R"([{"id":"m"}])", no_array},
      {"no data", 200, 200, R"({"object":"list"})", no_array},
      {"data not an array", 200, 200, R"({"data":{"id":"m"}})", no_array},
      {"empty data", 200, 200, R"({"data":[]})", no_model},
      {"first model not an object", 200, 200, R"({"data":["m",{"id":"m"}]})", no_model},
      {"empty model object", 200, 200, R"({"data":[{}]})", no_id},
      {"id of two spaces", 200, 200, R"({"data":[{"id":"  "}]})", no_id},
      {"id of ideographic space", 200, 200, R"({"data":[{"id":"\u3000"}]})", no_id},
      {"numeric id", 200, 200, R"({"data":[{"id":7}]})", no_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(check_health_and_models(c.health, c.models, parse_json(c.body)), AcceptanceCheckId::HealthAndModels,
                   kHealthAndModelsPassedSummary, c.verdict);
  }
}

TEST(AcceptanceChecksTest, EvaluateHealthAndModelsOutcomes) {
  const char* models = R"({"data":[{"id":"m"}]})";
  const ObservedValues passed = {{"health_status", "200"}, {"model_id", "m"}, {"models_status", "200"}};
  struct Case {
    const char* name;
    LocalApiOutcome health;
    LocalApiOutcome models;
    Verdict verdict;
  };
  // Request errors are judged before any status. A health request error wins over a models one,
  // and an unreadable models response wins over a 503 health status. Only when both requests are
  // answered do the statuses come before the models body. The health body is never parsed, so
  // control bytes in it still pass.
  std::vector<Case> cases;
  cases.push_back({"health body is never examined", answered(200, "\x01 not json"), answered(200, models), passed});
  cases.push_back({"health failure wins over models failure", failed(LocalApiRequestError::RequestFailed),
                   failed(LocalApiRequestError::ResponseUnreadable), kRequestFailed});
  cases.push_back({"health unreadable", failed(LocalApiRequestError::ResponseUnreadable), answered(200, models),
                   kUnreadable});
  cases.push_back({"models failure after a failed health status", answered(503, ""),
                   failed(LocalApiRequestError::ResponseUnreadable), kUnreadable});
  cases.push_back({"statuses before the models body", answered(503, ""), answered(500, "not json"),
                   ExpectedIssue{"unexpected_http_status", "/health", "expected HTTP 200, received 503"}});
  cases.push_back({"models body not JSON", answered(200, "{}"), answered(200, "<html>"),
                   ExpectedIssue{"invalid_json", "/v1/models", "response body is not valid JSON"}});
  // The outcomes are moved into the call, so the loop takes the cases by non-const reference.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(evaluate_health_and_models(std::move(c.health), std::move(c.models)),
                   AcceptanceCheckId::HealthAndModels, kHealthAndModelsPassedSummary, c.verdict);
  }
}

TEST(AcceptanceChecksTest, NonStreamingChat) {
  const ExpectedIssue no_content{"missing_content", "$.choices[0].message.content",
                                 "non-streaming chat response must contain assistant content"};
  struct Case {
    const char* name;
    const char* answer;
    Verdict verdict;
  };
  // The validator's issue comes before the content checks: an empty model with no choices reports
  // $.model. Content must be a non-empty string, and null, missing or tool-calls-only content
  // share one message, while white-space-only content gets a different one. model and
  // finish_reason are observed untrimmed and left out when absent or null.
  const std::vector<Case> cases = {
      {"model and finish reason observed untrimmed",
       R"({"model":" m ","choices":[{"message":{"content":"Ok."},"finish_reason":"stop "}]})",
       ObservedValues{{"finish_reason", "stop "}, {"model_id", " m "}}},
      {"neither model nor finish reason", R"({"choices":[{"message":{"content":"Ok."},"finish_reason":null}]})",
       ObservedValues{}},
      {"validator issue first", R"({"model":"","choices":[]})",
       ExpectedIssue{"invalid_value", "$.model", "string must not be empty"}},
      {"empty content", R"({"choices":[{"message":{"content":""}}]})", no_content},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", no_content},
      {"content only in tool calls",
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","type":"function","function":{"name":"Read","arguments":"{}"}}]}}]})",
       no_content},
      {"blank content", R"({"choices":[{"message":{"content":" \n"}}]})",
       ExpectedIssue{"missing_content", "$.choices[0].message.content",
                     "non-streaming chat response content must not be empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(check_non_streaming_chat(parse_json(c.answer)), AcceptanceCheckId::NonStreamingChat,
                   kNonStreamingChatPassedSummary, c.verdict);
  }
}

// These build server-sent-event text by string literal concatenation. EVENT frames one JSON text
// as a data line ended by a blank line, CONTENT makes a chunk with one content delta, and DONE is
// the terminating event.
#define EVENT(json) "data: " json "\n\n"
#define CONTENT(text) EVENT(R"({"choices":[{"index":0,"delta":{"content":")" text R"("}}]})")
// The numbers are stringized: USAGE(10, 20) yields data:
// {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20}} followed by two newlines.
#define USAGE(p, c) EVENT(R"({"choices":[],"usage":{"prompt_tokens":)" #p R"(,"completion_tokens":)" #c "}}")
#define DONE "data: [DONE]\n\n"

TEST(AcceptanceChecksTest, StreamingChatAndUsage) {
  struct Case {
    const char* name;
    const char* body;
    Verdict verdict;
  };
  // In the first case four JSON data events are counted (two content, two usage) but [DONE] is
  // not, and the later usage of 10 and 20 replaces 1 and 2. Line syntax is validated first, so a
  // capitalised Data: line fails before anything else. The null usage is in the second event,
  // index 1. An empty content delta does not count as content, and a missing [DONE] is reported
  // before a missing usage.
  const std::vector<Case> cases = {
      {"last usage kept, [DONE] not counted", CONTENT("a") USAGE(1, 2) CONTENT("b") USAGE(10, 20) DONE,
       ObservedValues{{"completion_tokens", "20"}, {"data_event_count", "4"}, {"prompt_tokens", "10"}}},
      {"validator issue first", CONTENT("a") "Data: x\n" DONE,
       ExpectedIssue{"invalid_sse_line", "sse", "unsupported SSE line"}},
      {"null usage", CONTENT("a") EVENT(R"({"usage":null})") DONE,
       ExpectedIssue{"invalid_type", "sse.data[1].usage", "expected a JSON object"}},
      {"one event", EVENT(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})") DONE,
       ExpectedIssue{"insufficient_sse_events", "sse", "streaming acceptance requires multiple JSON data events"}},
      {"empty stream", "", ExpectedIssue{"insufficient_sse_events", "sse", "streaming acceptance requires multiple JSON data events"}},
      {"tool-call deltas only",
       EVENT(R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})") CONTENT("") USAGE(1, 1) DONE,
       ExpectedIssue{"missing_content_delta", "sse.data[].choices[].delta.content",
                     "streaming response must contain assistant content deltas"}},
      {"no [DONE] and no usage", CONTENT("a") CONTENT("b"),
       ExpectedIssue{"missing_done", "sse", "streaming response must terminate with data: [DONE]"}},
      {"no usage", CONTENT("a") CONTENT("b") DONE,
       ExpectedIssue{"missing_usage", "sse.data[].usage", "streaming response must include prompt_tokens and completion_tokens"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(check_streaming_chat_and_usage(c.body), AcceptanceCheckId::StreamingChatAndUsage,
                   kStreamingChatPassedSummary, c.verdict);
  }
}

// CALL pastes the arguments raw inside a JSON string, so any quotes in them must already be
// escaped, as README's are. TOOL_ANSWER puts the calls in a message with null content and
// finish_reason tool_calls.
#define CALL(id, name, arguments) \
  R"({"id":")" id R"(","type":"function","function":{"name":")" name R"(","arguments":")" arguments R"("}})"
#define TOOL_ANSWER(calls) R"({"choices":[{"message":{"content":null,"tool_calls":[)" calls R"(]},"finish_reason":"tool_calls"}]})"
#define README R"({\"path\":\"README.md\"})"

TEST(AcceptanceChecksTest, ForcedToolCall) {
  const ExpectedIssue no_read{"missing_tool_calls", "$.choices[0].message.tool_calls",
                              "forced tool-call acceptance requires protocol-level Read tool_calls, not JSON text content"};
  const ExpectedIssue wrong_arguments{"unexpected_tool_arguments", "function.arguments",
                                      "Read tool call must use the virtual fixture path README.md"};
  struct Case {
    const char* name;
    const char* answer;
    Verdict verdict;
  };
  // Only the first call named exactly Read is judged. A Search before it is skipped, a later Read
  // with bad arguments is ignored, and a lower-case read counts as no call, as does JSON text in
  // content. Its arguments must parse, white space around them allowed, to an object whose only
  // member is path, with the string README.md as its value. The call id is observed untrimmed, and
  // an empty arguments string is caught by the validator first.
  const std::vector<Case> cases = {
      {"one Read call", TOOL_ANSWER(CALL("call_1", "Read", README)),
       ObservedValues{{"function_name", "Read"}, {"tool_call_id", "call_1"}}},
      {"first Read after Search, later Read ignored",
       TOOL_ANSWER(CALL("s", "Search", "{}") "," CALL("r1", "Read", README) "," CALL("r2", "Read", "[]")),
       ObservedValues{{"function_name", "Read"}, {"tool_call_id", "r1"}}},
      {"arguments with white space around", TOOL_ANSWER(CALL(" id ", "Read", " " README " ")),
       ObservedValues{{"function_name", "Read"}, {"tool_call_id", " id "}}},
      {"validator issue first", TOOL_ANSWER(CALL("c", "Read", "")),
       ExpectedIssue{"invalid_value", "$.choices[0].message.tool_calls[0].function.arguments", "string must not be empty"}},
      {"no calls", R"({"choices":[{"message":{"content":"{\"path\":\"README.md\"}"}}]})", no_read},
      {"empty call list", R"({"choices":[{"message":{"content":"x","tool_calls":[]}}]})", no_read},
      {"lower-case read", TOOL_ANSWER(CALL("c", "read", README)), no_read},
      {"cut-off arguments", TOOL_ANSWER(CALL("c", "Read", R"({\"path\":\"README.md\")")),
       ExpectedIssue{"invalid_tool_arguments", "function.arguments", "tool-call arguments are not valid JSON"}},
      {"arguments array", TOOL_ANSWER(CALL("c", "Read", "[]")),
       ExpectedIssue{"invalid_tool_arguments", "function.arguments", "tool-call arguments must be a JSON object"}},
      {"second member", TOOL_ANSWER(CALL("c", "Read", R"({\"path\":\"README.md\",\"limit\":1})")), wrong_arguments},
      {"another path", TOOL_ANSWER(CALL("c", "Read", R"({\"path\":\"./README.md\"})")), wrong_arguments},
      {"path not a string", TOOL_ANSWER(CALL("c", "Read", R"({\"path\":[\"README.md\"]})")), wrong_arguments},
      {"empty object", TOOL_ANSWER(CALL("c", "Read", "{}")), wrong_arguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_verdict(check_forced_tool_call(parse_json(c.answer)), AcceptanceCheckId::ForcedToolCall,
                   kForcedToolCallPassedSummary, c.verdict);
  }
}

}  // namespace
}  // namespace tolmak::protocol
