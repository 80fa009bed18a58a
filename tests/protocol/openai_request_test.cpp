/*
 * Table-driven tests for validate_openai_request, which takes a parsed JSON body and returns
 * std::nullopt when it accepts the body, or otherwise the first ValidationIssue it finds. The
 * rejection test fixes the order of checks: body shape first, then model, then messages in index
 * order, then stream, stream_options, tools and tool_choice. The acceptance test lists bodies that
 * must pass and so records what the validator leaves alone: argument text, content parts, unknown
 * keys, repeated ids and names. The MSGS and CALL macros splice a valid model/messages prefix and
 * a tool-call object into the raw JSON strings.
 */
#include "protocol/openai_request.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

using test::ExpectedIssue;
using test::issue_of;
using test::parse_json;

// One rejection case: name labels failures through SCOPED_TRACE, body is raw JSON text, and issue
// is the expected code, JSON path and message.
struct RejectCase {
  const char* name;
  const char* body;
  // The comparison in the loop turns this into a ValidationIssue with issue().
  ExpectedIssue issue;
};

// These message texts are shared by many cases, so when the validator's wording changes only these
// constants need to change.
constexpr std::string_view kNotObject = "expected a JSON object";
constexpr std::string_view kNotArray = "expected a JSON array";
constexpr std::string_view kMissing = "required field is missing";
constexpr std::string_view kBlank = "string must not be empty";
// A content value that is not a string, an array or null gets this message, whatever its JSON type
// (number, object or boolean).
constexpr std::string_view kBadContent = "expected a string, content-part array, or null";
// Values outside the allowed set get this message with code invalid_value, not invalid_type. This
// holds for a wrong string ("any", "Auto") and also for null, true and [].
constexpr std::string_view kBadChoice = "expected none, auto, required, or a function choice object";

// MSGS has no surrounding braces, so "{" MSGS "}" is the minimal valid body. Cases append members
// such as ,"stream":null before their own closing brace.
#define MSGS R"("model":"m","messages":[{"role":"user","content":"hi"}])"
// Adjacent string literals concatenate, so CALL("function", R"("{}")") gives
// {"id":"call_1","type":"function","function":{"name":"Read","arguments":"{}"}}. args is raw JSON,
// so "{}" without inner quotes makes arguments an object. Every expansion uses id call_1.
#define CALL(type, args) R"({"id":"call_1","type":")" type R"(","function":{"name":"Read","arguments":)" args "}}"

// The "X before Y" cases pin the check order. Case-sensitive keys and values ("Model", "User",
// "Function", "Auto") are refused. Whitespace-only strings such as " \t" or "\n" count as blank,
// but a role is matched without trimming.
TEST(OpenAiRequestTest, RefusesWithTheFirstIssue) {
  // The empty-role case expects invalid_value with kBlank, not invalid_role, so the blank check
  // runs before the role set is consulted. The null-model case still carries an empty messages
  // array, which shows model is checked first.
  const std::vector<RejectCase> cases = {
      {"array body", "[]", {"invalid_type", "$", kNotObject}},
      {"string body", R"("x")", {"invalid_type", "$", kNotObject}},
      {"null body", "null", {"invalid_type", "$", kNotObject}},
      {"empty object", "{}", {"missing_field", "$.model", kMissing}},
      {"model key in another case", R"({"Model":"m","messages":[{"role":"user"}]})", {"missing_field", "$.model", kMissing}},
      {"null model", R"({"model":null,"messages":[]})", {"invalid_type", "$.model", "expected a string"}},
      {"blank model", R"({"model":" \t","messages":[]})", {"invalid_value", "$.model", kBlank}},
      {"no messages", R"({"model":"m"})", {"missing_field", "$.messages", kMissing}},
      {"messages object", R"({"model":"m","messages":{}})", {"invalid_type", "$.messages", kNotArray}},
      {"messages empty", R"({"model":"m","messages":[]})", {"invalid_value", "$.messages", "messages must not be empty"}},
      {"message not object", R"({"model":"m","messages":[5]})", {"invalid_type", "$.messages[0]", kNotObject}},
      {"message without role", R"({"model":"m","messages":[{"content":"hi"}]})",
       {"missing_field", "$.messages[0].role", kMissing}},
      {"role User", R"({"model":"m","messages":[{"role":"User"}]})",
       {"invalid_role", "$.messages[0].role", "unsupported OpenAI message role"}},
      {"role with leading space", R"({"model":"m","messages":[{"role":" user"}]})",
       {"invalid_role", "$.messages[0].role", "unsupported OpenAI message role"}},
      {"role function", R"({"model":"m","messages":[{"role":"function"}]})",
       {"invalid_role", "$.messages[0].role", "unsupported OpenAI message role"}},
      {"empty role", R"({"model":"m","messages":[{"role":""}]})", {"invalid_value", "$.messages[0].role", kBlank}},
      {"numeric role", R"({"model":"m","messages":[{"role":1}]})",
       {"invalid_type", "$.messages[0].role", "expected a string"}},
      {"tool without tool_call_id", R"({"model":"m","messages":[{"role":"user"},{"role":"tool","content":"x"}]})",
       {"missing_field", "$.messages[1].tool_call_id", kMissing}},
      {"tool with blank tool_call_id", R"({"model":"m","messages":[{"role":"tool","tool_call_id":" "}]})",
       {"invalid_value", "$.messages[0].tool_call_id", kBlank}},
      {"assistant tool_calls object",
       R"({"model":"m","messages":[{"role":"user"},{"role":"assistant","tool_calls":{}}]})",
       {"invalid_type", "$.messages[1].tool_calls", kNotArray}},
      {"assistant custom tool call",
       R"({"model":"m","messages":[{"role":"user"},{"role":"assistant","tool_calls":[)" CALL("custom", R"("{}")") "]}]}",
       {"unsupported_tool_type", "$.messages[1].tool_calls[0].type", "only function tool calls are supported"}},
      {"assistant second call with object arguments",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[)" CALL("function", R"("{}")") ","
           CALL("function", "{}") "]}]}",
       {"invalid_type", "$.messages[0].tool_calls[1].function.arguments", "expected a string"}},
      {"content number", R"({"model":"m","messages":[{"role":"user","content":5}]})",
       {"invalid_type", "$.messages[0].content", kBadContent}},
      {"content object", R"({"model":"m","messages":[{"role":"system","content":{}}]})",
       {"invalid_type", "$.messages[0].content", kBadContent}},
      {"content boolean on second message",
       R"({"model":"m","messages":[{"role":"user"},{"role":"developer","content":false}]})",
       {"invalid_type", "$.messages[1].content", kBadContent}},
      {"first bad message wins", R"({"model":"m","messages":[{"role":"x"},{"content":5}]})",
       {"invalid_role", "$.messages[0].role", "unsupported OpenAI message role"}},
      {"bad message before bad stream", R"({"model":"m","messages":[{"role":"bot"}],"stream":null})",
       {"invalid_role", "$.messages[0].role", "unsupported OpenAI message role"}},
      {"null stream", "{" MSGS R"(,"stream":null})", {"invalid_type", "$.stream", "expected a boolean"}},
      {"string stream", "{" MSGS R"(,"stream":"true"})", {"invalid_type", "$.stream", "expected a boolean"}},
      {"bad stream before bad tools", "{" MSGS R"(,"stream":1,"tools":5})",
       {"invalid_type", "$.stream", "expected a boolean"}},
      {"bad stream before bad stream_options", "{" MSGS R"(,"stream":0,"stream_options":null})",
       {"invalid_type", "$.stream", "expected a boolean"}},
      {"null stream_options", "{" MSGS R"(,"stream_options":null})", {"invalid_type", "$.stream_options", kNotObject}},
      {"include_usage 1", "{" MSGS R"(,"stream_options":{"include_usage":1}})",
       {"invalid_type", "$.stream_options.include_usage", "expected a boolean"}},
      {"include_usage null", "{" MSGS R"(,"stream_options":{"include_usage":null}})",
       {"invalid_type", "$.stream_options.include_usage", "expected a boolean"}},
      {"bad stream_options before bad tools", "{" MSGS R"(,"stream_options":[],"tools":null})",
       {"invalid_type", "$.stream_options", kNotObject}},
      {"null tools", "{" MSGS R"(,"tools":null})", {"invalid_type", "$.tools", kNotArray}},
      {"tool not object", "{" MSGS R"(,"tools":[5]})", {"invalid_type", "$.tools[0]", kNotObject}},
      {"tool without type", "{" MSGS R"(,"tools":[{"function":{"name":"f"}}]})",
       {"missing_field", "$.tools[0].type", kMissing}},
      {"tool of other type", "{" MSGS R"(,"tools":[{"type":"retrieval"}]})",
       {"unsupported_tool_type", "$.tools[0].type", "only function tools are supported"}},
      {"tool type Function", "{" MSGS R"(,"tools":[{"type":"Function","function":{"name":"f"}}]})",
       {"unsupported_tool_type", "$.tools[0].type", "only function tools are supported"}},
      {"tool without function", "{" MSGS R"(,"tools":[{"type":"function"}]})",
       {"missing_field", "$.tools[0].function", kMissing}},
      {"tool function array", "{" MSGS R"(,"tools":[{"type":"function","function":[]}]})",
       {"invalid_type", "$.tools[0].function", kNotObject}},
      {"tool function without name", "{" MSGS R"(,"tools":[{"type":"function","function":{}}]})",
       {"missing_field", "$.tools[0].function.name", kMissing}},
      {"tool null parameters", "{" MSGS R"(,"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})",
       {"invalid_type", "$.tools[0].function.parameters", kNotObject}},
      {"second tool bad",
       "{" MSGS R"(,"tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":""}}]})",
       {"invalid_value", "$.tools[1].function.name", kBlank}},
      {"bad tools before bad tool_choice", "{" MSGS R"(,"tools":[1],"tool_choice":"any"})",
       {"invalid_type", "$.tools[0]", kNotObject}},
      {"tool_choice any", "{" MSGS R"(,"tool_choice":"any"})", {"invalid_value", "$.tool_choice", kBadChoice}},
      {"tool_choice Auto", "{" MSGS R"(,"tool_choice":"Auto"})", {"invalid_value", "$.tool_choice", kBadChoice}},
      {"tool_choice null", "{" MSGS R"(,"tool_choice":null})", {"invalid_value", "$.tool_choice", kBadChoice}},
      {"tool_choice boolean", "{" MSGS R"(,"tool_choice":true})", {"invalid_value", "$.tool_choice", kBadChoice}},
      {"tool_choice array", "{" MSGS R"(,"tool_choice":[]})", {"invalid_value", "$.tool_choice", kBadChoice}},
      {"tool_choice without type", "{" MSGS R"(,"tool_choice":{}})",
       {"missing_field", "$.tool_choice.type", kMissing}},
      {"tool_choice type tool", "{" MSGS R"(,"tool_choice":{"type":"tool"}})",
       {"unsupported_tool_type", "$.tool_choice.type", "only function tool choices are supported"}},
      {"tool_choice function without function", "{" MSGS R"(,"tool_choice":{"type":"function"}})",
       {"missing_field", "$.tool_choice.function", kMissing}},
      {"tool_choice function string", "{" MSGS R"(,"tool_choice":{"type":"function","function":"Read"}})",
       {"invalid_type", "$.tool_choice.function", kNotObject}},
      {"tool_choice function without name", "{" MSGS R"(,"tool_choice":{"type":"function","function":{}}})",
       {"missing_field", "$.tool_choice.function.name", kMissing}},
      {"tool_choice blank name", "{" MSGS R"(,"tool_choice":{"type":"function","function":{"name":"\n"}}})",
       {"invalid_value", "$.tool_choice.function.name", kBlank}},
  };
  // EXPECT_EQ rather than ASSERT keeps the loop going, so one run reports every failing case, not
  // just the first.
  for (const RejectCase& c : cases) {
    // Each failure message is tagged with the case name, since all cases share this single
    // assertion.
    SCOPED_TRACE(c.name);
    // issue_of pulls the ValidationIssue out of the result so it can be compared with the expected
    // one.
    EXPECT_EQ(issue_of(validate_openai_request(parse_json(c.body))), c.issue.issue());
  }
}

// Each body here must come back as std::nullopt. A tool_call_id of " a " and a model of " m " pass
// untrimmed, since only blankness is refused. user tool_calls, content parts, unknown or
// differently cased keys ("Stream"), and a tool_choice naming an undefined function are all left
// alone.
TEST(OpenAiRequestTest, AcceptsWhatTheSystemDoesNotExamine) {
  // Pairs of case name and raw JSON body. No expected value is stored, because success is always
  // std::nullopt.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"minimal", "{" MSGS "}"},
      {"no content on any role",
       R"({"model":"m","messages":[{"role":"system"},{"role":"developer"},{"role":"user"},{"role":"assistant"}]})"},
      {"tool content string, array and null",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[)" CALL("function", R"("{\"path\":1}")")
       R"(]},{"role":"tool","tool_call_id":"call_1","content":"x"},{"role":"tool","tool_call_id":" a ","content":[]},)"
       R"({"role":"tool","tool_call_id":"b","content":null}]})"},
      {"assistant null tool_calls", R"({"model":"m","messages":[{"role":"assistant","tool_calls":null}]})"},
      {"assistant empty tool_calls", R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}]})"},
      // Arguments are not parsed here; duplicate call ids are the history validator's business.
      {"unparsed arguments and repeated ids",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[)" CALL("function", R"("not json")") ","
       CALL("function", R"("[]")") "]}]}"},
      {"user tool_calls ignored", R"({"model":"m","messages":[{"role":"user","tool_calls":5,"name":7}]})"},
      {"empty content array", R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
      {"content parts unexamined", R"({"model":"m","messages":[{"role":"user","content":[5,null,{"type":"x"}]}]})"},
      {"stream true with options", "{" MSGS R"(,"stream":true,"stream_options":{"include_usage":true}})"},
      {"stream_options without stream", "{" MSGS R"(,"stream_options":{"other":null}})"},
      {"stream false, empty options", "{" MSGS R"(,"stream":false,"stream_options":{}})"},
      {"tool without parameters, repeated names",
       "{" MSGS R"(,"tools":[{"type":"function","function":{"name":"f"}},{"type":"function","function":{"name":"f",)"
       R"("parameters":{"type":"array"},"description":5},"extra":null}]})"},
      {"empty tools", "{" MSGS R"(,"tools":[]})"},
      {"tool_choice none", "{" MSGS R"(,"tool_choice":"none"})"},
      {"tool_choice auto", "{" MSGS R"(,"tool_choice":"auto"})"},
      {"tool_choice required", "{" MSGS R"(,"tool_choice":"required"})"},
      {"tool_choice function without tools", "{" MSGS R"(,"tool_choice":{"type":"function","function":{"name":"Nope"}}})"},
      {"unknown keys", "{" MSGS R"(,"temperature":"hot","max_tokens":-1,"n":null,"Stream":"x","seed":{}})"},
      {"model with spaces", R"({"model":" m ","messages":[{"role":"user"}]})"},
  };
  // The structured binding unpacks each pair into its label and its body.
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    // std::nullopt is the only accepted outcome; any returned issue fails the case.
    EXPECT_EQ(validate_openai_request(parse_json(body)), std::nullopt);
  }
}

}  // namespace
}  // namespace tolmak::protocol
