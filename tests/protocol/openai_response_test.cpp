/*
 * Tests for validation of an OpenAI chat response and its helpers. validate_openai_response
 * returns either a summary (model, content, finish reason, tool calls, token usage) or a
 * ValidationIssue, and only the first choice is examined. validate_token_usage takes a
 * caller-given path prefix, so its issue paths can also point into stream data.
 * parse_openai_tool_call and optional_tool_call_list read tool calls without trimming their texts.
 * parse_tool_call_arguments turns the arguments string into a JSON object, with a nesting limit.
 */
#include "protocol/openai_response.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

using test::ExpectedIssue;
using test::issue_of;
using test::parse_json;

constexpr std::string_view kNotObject = "expected a JSON object";
constexpr std::string_view kMissing = "required field is missing";
constexpr std::string_view kBlank = "string must not be empty";
// Used for negative numbers, fractions such as 1.0, exponent forms such as 1e3, values above
// UINT64_MAX, and null.
constexpr std::string_view kNotUnsigned = "expected a non-negative integer";

// A body whose first choice's message is `message`, with extra body members.
std::string with_message(std::string_view message, std::string_view extra = "") {
  // extra goes after the choices array, so it must begin with a comma. For example,
  // with_message("{}", R"(,"usage":null)") gives {"choices":[{"message":{}}],"usage":null}.
  return std::string(R"({"choices":[{"message":)") + std::string(message) + "}]" + std::string(extra) + "}";
}

// The summary keeps texts as sent: model " local " and content "  " stay unchanged, while an empty
// content string or a null model becomes std::nullopt.
TEST(OpenAiResponseTest, SummaryOfValidAnswers) {
  struct Case {
    const char* name;
    std::string body;
    // Brace initializers fill the summary in order: model, content, finish_reason, tool_calls,
    // usage. The last case uses {}, meaning every field is empty.
    OpenAiResponseSummary expected;
  };
  // In the full-answer case, total_tokens 100 is kept although 3+4 is 7, so the total is not
  // checked against the parts. Extra usage keys and the trailing choice 5 are ignored.
  const std::vector<Case> cases = {
      {"only choices", with_message(R"({"content":"Hi"})"), {std::nullopt, "Hi", std::nullopt, {}, std::nullopt}},
      {"full answer",
       R"({"model":" local ","choices":[{"index":0,"message":{"role":"assistant","content":"  "},"finish_reason":"stop"},)"
       R"(5],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":100,"extra":"x"}})",
       {" local ", "  ", "stop", {}, TokenUsage{3, 4, 100}}},
      {"empty content is none, null model, null finish reason",
       R"({"model":null,"choices":[{"message":{"content":""},"finish_reason":null}]})",
       {std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt}},
      {"null content, null tool_calls, usage without total",
       with_message(R"({"content":null,"tool_calls":null})", R"(,"usage":{"prompt_tokens":0,"completion_tokens":0})"),
       {std::nullopt, std::nullopt, std::nullopt, {}, TokenUsage{0, 0, std::nullopt}}},
      {"tool calls in order, repeated id passes",
       with_message(R"({"tool_calls":[{"id":" c1","type":"function","index":0,"function":{"name":"Read","arguments":" {} "}},)"
                    R"({"id":" c1","type":"function","function":{"name":"Search","arguments":"[1]"}}]})"),
       {std::nullopt, std::nullopt, std::nullopt,
        {{" c1", "function", "Read", " {} "}, {" c1", "function", "Search", "[1]"}}, std::nullopt}},
      {"message role not examined", with_message(R"({"role":5})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = validate_openai_response(parse_json(c.body));
    // ASSERT returns from the whole test function, so a failed case skips the cases after it. The
    // streamed issue text shows why validation refused the body.
    ASSERT_TRUE(summary.has_value()) << serialize_validation_issue(summary.error());
    EXPECT_EQ(*summary, c.expected);
  }
}

// The cases pin the order of checks: model, then choices, then the first choice's message. Inside
// the message, tool_calls comes before content, content before finish_reason, and finish_reason
// before usage.
TEST(OpenAiResponseTest, RefusesWithTheFirstIssue) {
  struct Case {
    const char* name;
    std::string body;
    ExpectedIssue issue;
  };
  // Shared path prefix. Concatenation such as tc + "[1].id" gives the path for each tool-call
  // element.
  const std::string tc = "$.choices[0].message.tool_calls";
  // An empty model string is refused here, while a null model is accepted in the summary test.
  // Tool-call arguments must be non-empty text; "" is invalid_value and an object is invalid_type.
  const std::vector<Case> cases = {
      {"array body", "[]", {"invalid_type", "$", kNotObject}},
      {"empty model", R"({"model":"","choices":[]})", {"invalid_value", "$.model", kBlank}},
      {"numeric model", R"({"model":1,"choices":[]})", {"invalid_type", "$.model", "expected a string"}},
      {"no choices", R"({"model":"m"})", {"missing_field", "$.choices", kMissing}},
      {"choices object", R"({"choices":{}})", {"invalid_type", "$.choices", "expected a JSON array"}},
      {"empty choices", R"({"choices":[]})", {"invalid_value", "$.choices", "at least one choice is required"}},
      {"first choice not object", R"({"choices":[null]})", {"invalid_type", "$.choices[0]", kNotObject}},
      {"first choice without message", R"({"choices":[{"finish_reason":"stop"}]})",
       {"missing_field", "$.choices[0].message", kMissing}},
      {"null message", R"({"choices":[{"message":null}]})", {"invalid_type", "$.choices[0].message", kNotObject}},
      {"content parts", with_message(R"({"content":[{"type":"text","text":"x"}]})"),
       {"invalid_type", "$.choices[0].message.content", "expected a string or null"}},
      {"bad tool_calls before bad content", with_message(R"({"content":5,"tool_calls":"x"})"),
       {"invalid_type", tc, "expected a JSON array"}},
      {"tool call not object", with_message(R"({"tool_calls":[1]})"), {"invalid_type", tc + "[0]", kNotObject}},
      {"tool call without id", with_message(R"({"tool_calls":[{"type":"function"}]})"),
       {"missing_field", tc + "[0].id", kMissing}},
      {"tool call blank id", with_message(R"({"tool_calls":[{"id":" ","type":"function"}]})"),
       {"invalid_value", tc + "[0].id", kBlank}},
      {"tool call without type", with_message(R"({"tool_calls":[{"id":"a"}]})"),
       {"missing_field", tc + "[0].type", kMissing}},
      {"tool call of type custom", with_message(R"({"tool_calls":[{"id":"a","type":"custom","function":{}}]})"),
       {"unsupported_tool_type", tc + "[0].type", "only function tool calls are supported"}},
      {"tool call without function", with_message(R"({"tool_calls":[{"id":"a","type":"function"}]})"),
       {"missing_field", tc + "[0].function", kMissing}},
      {"tool call function string", with_message(R"({"tool_calls":[{"id":"a","type":"function","function":"f"}]})"),
       {"invalid_type", tc + "[0].function", kNotObject}},
      {"tool call without name",
       with_message(R"({"tool_calls":[{"id":"a","type":"function","function":{"arguments":"{}"}}]})"),
       {"missing_field", tc + "[0].function.name", kMissing}},
      {"tool call without arguments",
       with_message(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f"}}]})"),
       {"missing_field", tc + "[0].function.arguments", kMissing}},
      {"tool call empty arguments",
       with_message(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":""}}]})"),
       {"invalid_value", tc + "[0].function.arguments", kBlank}},
      {"tool call object arguments",
       with_message(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":{}}}]})"),
       {"invalid_type", tc + "[0].function.arguments", "expected a string"}},
      {"second call bad",
       with_message(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{}]})"),
       {"missing_field", tc + "[1].id", kMissing}},
      {"empty finish reason", R"({"choices":[{"message":{},"finish_reason":""}]})",
       {"invalid_value", "$.choices[0].finish_reason", kBlank}},
      {"bad content before bad finish reason", R"({"choices":[{"message":{"content":1},"finish_reason":""}]})",
       {"invalid_type", "$.choices[0].message.content", "expected a string or null"}},
      {"bad finish reason before bad usage", R"({"choices":[{"message":{},"finish_reason":3}],"usage":null})",
       {"invalid_type", "$.choices[0].finish_reason", "expected a string"}},
      {"null usage", with_message("{}", R"(,"usage":null)"), {"invalid_type", "$.usage", kNotObject}},
      {"usage without prompt_tokens", with_message("{}", R"(,"usage":{"completion_tokens":1})"),
       {"missing_field", "$.usage.prompt_tokens", kMissing}},
      {"usage without completion_tokens", with_message("{}", R"(,"usage":{"prompt_tokens":1})"),
       {"missing_field", "$.usage.completion_tokens", kMissing}},
      {"negative prompt_tokens", with_message("{}", R"(,"usage":{"prompt_tokens":-1,"completion_tokens":1})"),
       {"invalid_type", "$.usage.prompt_tokens", kNotUnsigned}},
      {"fractional completion_tokens", with_message("{}", R"(,"usage":{"prompt_tokens":1,"completion_tokens":1.0})"),
       {"invalid_type", "$.usage.completion_tokens", kNotUnsigned}},
      {"null total_tokens",
       with_message("{}", R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":null})"),
       {"invalid_type", "$.usage.total_tokens", kNotUnsigned}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // issue_of yields the error side of the result, so a body that is accepted by mistake also
    // fails this comparison.
    EXPECT_EQ(issue_of(validate_openai_response(parse_json(c.body))), c.issue.issue());
  }
}

// The later elements, 5 and a message of 7, would each be refused if they were validated. Success
// therefore shows that only index 0 is read.
TEST(OpenAiResponseTest, OnlyTheFirstChoiceIsExamined) {
  auto summary = validate_openai_response(parse_json(R"({"choices":[{"message":{"content":"a"}},5,{"message":7}]})"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->content, "a");
}

TEST(OpenAiResponseTest, TokenUsageAtAnyPath) {
  // 18446744073709551615 is UINT64_MAX, so the full unsigned 64-bit range is accepted.
  // total_tokens is absent, so the result holds std::nullopt for it.
  EXPECT_EQ(validate_token_usage(parse_json(R"({"prompt_tokens":18446744073709551615,"completion_tokens":0})"),
                                 "sse.data[2].usage"),
            (TokenUsage{UINT64_MAX, 0, std::nullopt}));
  // The given prefix is used as the path itself when the usage value has the wrong type.
  EXPECT_EQ(issue_of(validate_token_usage(parse_json("[]"), "sse.data[2].usage")),
            new_validation_issue("invalid_type", "sse.data[2].usage", kNotObject));
  // One past UINT64_MAX is refused with the same non-negative-integer issue, not accepted with
  // wrap-around or saturation.
  EXPECT_EQ(issue_of(validate_token_usage(parse_json(R"({"prompt_tokens":18446744073709551616,"completion_tokens":0})"),
                                          "sse.data[2].usage")),
            new_validation_issue("invalid_type", "sse.data[2].usage.prompt_tokens", kNotUnsigned));
  // 1e3 has the integral value 1000 but is refused, so a number written with an exponent does not
  // count as an integer.
  EXPECT_EQ(issue_of(validate_token_usage(parse_json(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":1e3})"),
                                          "sse.data[0].usage")),
            new_validation_issue("invalid_type", "sse.data[0].usage.total_tokens", kNotUnsigned));
}

TEST(OpenAiResponseTest, ParseOneToolCallKeepsTextsUntrimmed) {
  const json::Value element =
      parse_json(R"({"id":" id ","type":"function","function":{"name":" Read","arguments":"{\"path\":\"README.md\"}"}})");
  // The path argument places any issue under the caller's location, here an assistant message in a
  // request.
  auto call = parse_openai_tool_call(element, "$.messages[1].tool_calls[0]");
  ASSERT_TRUE(call.has_value());
  // Surrounding spaces in the id and name are kept, and the escaped arguments decode to the raw
  // text {"path":"README.md"} without being parsed.
  EXPECT_EQ(*call, (OpenAiToolCall{" id ", "function", " Read", R"({"path":"README.md"})"}));
  // element is an object, not an array, so the list reader reports invalid_type at the list path
  // given.
  EXPECT_EQ(issue_of(optional_tool_call_list(&element, "$.messages[1].tool_calls")),
            new_validation_issue("invalid_type", "$.messages[1].tool_calls", "expected a JSON array"));
  // A null pointer stands for an absent field and yields an empty list rather than an issue.
  EXPECT_EQ(optional_tool_call_list(nullptr, "$.x").value(), std::vector<OpenAiToolCall>{});
}

TEST(OpenAiResponseTest, ParseToolCallArguments) {
  // Both issues use the relative path function.arguments, not a full document path.
  const ValidationIssue not_json =
      new_validation_issue("invalid_tool_arguments", "function.arguments", "tool-call arguments are not valid JSON");
  const ValidationIssue not_object = new_validation_issue("invalid_tool_arguments", "function.arguments",
                                                          "tool-call arguments must be a JSON object");
  struct Case {
    std::string arguments;
    // When parsed is set, success is expected and the compact dump is compared. Otherwise issue
    // holds the expected refusal.
    std::optional<std::string> parsed;  // compact, sorted keys
    std::optional<ValidationIssue> issue;
  };
  // Whitespace around the value is allowed, but trailing content, a second value, a byte-order
  // mark and empty text are refused as not JSON. A JSON string "{}" is refused as not an object.
  // 129 bare brackets give not_json rather than not_object, so the depth limit applies before the
  // top-level type check. Inside an object, 127 brackets reach depth 128 and pass, while 128 reach
  // 129 and fail.
  const std::vector<Case> cases = {
      {"  {}  ", "{}", std::nullopt},
      {"\n{\"z\":1,\"a\":[true]}\t", R"({"a":[true],"z":1})", std::nullopt},
      {"[]", std::nullopt, not_object},
      {"42", std::nullopt, not_object},
      {"\"{}\"", std::nullopt, not_object},
      {R"({"path":"README.md")", std::nullopt, not_json},
      {R"({"a":1} {"b":2})", std::nullopt, not_json},
      {R"({} x)", std::nullopt, not_json},
      {"\xEF\xBB\xBF{}", std::nullopt, not_json},
      {"", std::nullopt, not_json},
      // Deep nesting is refused as invalid, never recursed into.
      {std::string(129, '[') + std::string(129, ']'), std::nullopt, not_json},
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", std::nullopt},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt, not_json},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters label the case, which keeps the deeply nested inputs from
    // flooding the output.
    SCOPED_TRACE(c.arguments.substr(0, 40));
    // Only the arguments text changes between cases; id, type and name are fixed.
    auto result = parse_tool_call_arguments(OpenAiToolCall{"id", "function", "f", c.arguments});
    if (c.parsed) {
      ASSERT_TRUE(result.has_value());
      // The dump sorts keys, so "z" before "a" in the input comes out as {"a":[true],"z":1}.
      EXPECT_EQ(json::dump_compact(*result), *c.parsed);
    } else {
      EXPECT_EQ(issue_of(result), *c.issue);
    }
  }
}

}  // namespace
}  // namespace tolmak::protocol
