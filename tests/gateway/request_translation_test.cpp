/*
 * Table-driven tests of translate_anthropic_request, which turns a parsed Anthropic-style body
 * plus two header-presence flags into an OpenAI-style chat body, or into
 * GatewayError::InvalidRequest. Each Case gives the input JSON and the expected output as compact
 * text. The expected strings list keys in sorted order, so json::dump_compact's ordering is part
 * of what is checked. Further tests check that a tool-loop turn passes
 * protocol::validate_openai_request and that a body nested to the parser's depth limit still
 * translates. The last test checks how anthropic_content_text reads plain strings and arrays of
 * text blocks.
 */
#include "gateway/request_translation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "protocol/openai_request.hpp"

namespace tolmak::gateway {
namespace {

// The two flags say whether the x-api-key and anthropic-version headers were present. Either one
// false must lead to a refusal.
struct Case {
  std::string name;
  std::string body;                     // Anthropic request, JSON text
  std::optional<std::string> expected;  // compact OpenAI body; nullopt: InvalidRequest
  bool x_api_key = true;
  bool anthropic_version = true;
};

// A request with the model "m" and `rest` appended after "messages".
std::string request(const std::string& messages, const std::string& rest = "") {
  // The `rest` argument must start with a comma, since it is placed directly after the messages
  // array.
  return R"({"model":"m","messages":)" + messages + rest + "}";
}
// The expected form puts "messages" before "model" because compact output sorts keys.
std::string openai(const std::string& messages) { return R"({"messages":)" + messages + R"(,"model":"m"})"; }
const std::string kHi = R"([{"role":"user","content":"hi"}])";
const std::string kHiOut = R"([{"content":"hi","role":"user"}])";

// Lets gtest print only the case name when a parameterised case fails, instead of a byte dump of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// System rules: strings are copied untrimmed, even when empty or only spaces. A top-level system
// string, or the joined text blocks of a system array with non-text blocks skipped, becomes a
// leading system message. An empty result adds no message. A system value that is null, a number
// or an object is refused, as is a non-object element or a text block without string text. System
// messages inside "messages" stay in place: one with empty blocks is dropped, one with an empty
// string is kept, and one with an image is refused. The developer role is refused.
std::vector<Case> cases() {
  // A user message with blocks yields its tool messages first, in block order, then one user
  // message of joined text. tool_result content that is neither a string nor an array of objects
  // yields "". An assistant message joins its text and turns each tool_use into a function call,
  // with the input dumped as key-sorted arguments. Thinking is dropped, and content is null when
  // no text remains. Only "stream":true adds stream_options with include_usage, replacing any the
  // client sent. Unknown keys are dropped. tool_choice maps any to required, auto, none, and tool
  // to a named function; every other form is refused.
  return {
      {"plain", request(kHi), openai(kHiOut)},
      {"string_content_copied_even_empty",
       request(R"([{"role":"user","content":""},{"role":"assistant","content":" a "}])"),
       openai(R"([{"content":"","role":"user"},{"content":" a ","role":"assistant"}])")},
      {"model_untrimmed", R"({"model":" m ","messages":[{"role":"user","content":"x"}]})",
       R"({"messages":[{"content":"x","role":"user"}],"model":" m "})"},
      {"missing_api_key_header", request(kHi), std::nullopt, false, true},
      {"missing_version_header", request(kHi), std::nullopt, true, false},
      {"validator_refusal", request("[]"), std::nullopt},

      // System.
      {"system_string", R"({"model":"m","system":"be brief","messages":[{"role":"user","content":"hi"}]})",
       openai(R"([{"content":"be brief","role":"system"},{"content":"hi","role":"user"}])")},
      {"system_blocks_around_image",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"system":)"
       R"([{"type":"text","text":"A"},{"type":"image","source":{}},{"type":"text","text":"B"}]})",
       openai(R"([{"content":"AB","role":"system"},{"content":"hi","role":"user"}])")},
      {"system_only_spaces_kept", request(kHi, R"(,"system":"  ")"),
       openai(R"([{"content":"  ","role":"system"},{"content":"hi","role":"user"}])")},
      {"system_empty_string", request(kHi, R"(,"system":"")"), openai(kHiOut)},
      {"system_array_without_text", request(kHi, R"(,"system":[{"type":"image"},{"kind":"text"},{"type":5}])"),
       openai(kHiOut)},
      {"system_empty_array", request(kHi, R"(,"system":[])"), openai(kHiOut)},
      {"system_null", request(kHi, R"(,"system":null)"), std::nullopt},
      {"system_number", request(kHi, R"(,"system":5)"), std::nullopt},
      {"system_object", request(kHi, R"(,"system":{"type":"text","text":"x"})"), std::nullopt},
      {"system_non_object_element", request(kHi, R"(,"system":[{"type":"text","text":"A"},1])"), std::nullopt},
      {"system_text_without_text", request(kHi, R"(,"system":[{"type":"text"}])"), std::nullopt},
      {"system_text_number", request(kHi, R"(,"system":[{"type":"text","text":2}])"), std::nullopt},

      // System messages inside "messages" stay where they are.
      {"system_message_string_between_users",
       request(R"([{"role":"user","content":"a"},{"role":"system","content":"notes"},{"role":"user","content":"b"}])"),
       openai(R"([{"content":"a","role":"user"},{"content":"notes","role":"system"},{"content":"b","role":"user"}])")},
      {"system_message_after_top_level_system",
       R"({"model":"m","system":"first","messages":[{"role":"system","content":"second"},)"
       R"({"role":"user","content":"hi"}]})",
       openai(R"([{"content":"first","role":"system"},{"content":"second","role":"system"},)"
              R"({"content":"hi","role":"user"}])")},
      {"system_message_text_blocks_joined",
       request(R"([{"role":"user","content":"a"},{"role":"system","content":[{"type":"text","text":"x "},)"
               R"({"type":"text","text":"y"}]},{"role":"user","content":"b"}])"),
       openai(R"([{"content":"a","role":"user"},{"content":"x y","role":"system"},{"content":"b","role":"user"}])")},
      {"system_message_empty_blocks_dropped",
       request(R"([{"role":"user","content":"a"},{"role":"system","content":[]}])"),
       openai(R"([{"content":"a","role":"user"}])")},
      {"system_message_empty_string_kept", request(R"([{"role":"system","content":""},{"role":"user","content":"a"}])"),
       openai(R"([{"content":"","role":"system"},{"content":"a","role":"user"}])")},
      {"system_message_image_refused",
       request(R"([{"role":"system","content":[{"type":"image","source":{}}]},{"role":"user","content":"a"}])"),
       std::nullopt},
      {"developer_role_refused", request(R"([{"role":"developer","content":"x"}])"), std::nullopt},

      // User blocks: tool results first, in block order, then the joined text.
      {"user_tool_results_then_text",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},)"
               R"({"type":"text","text":"hello"},{"type":"tool_result","tool_use_id":"t2"}]}])"),
       openai(R"([{"content":"r1","role":"tool","tool_call_id":"t1"},)"
              R"({"content":"","role":"tool","tool_call_id":"t2"},{"content":"hello","role":"user"}])")},
      {"user_text_blocks_joined",
       request(R"([{"role":"user","content":[{"type":"text","text":"hello"},{"type":"text","text":"world"}]}])"),
       openai(R"([{"content":"helloworld","role":"user"}])")},
      {"user_text_untrimmed", request(R"([{"role":"user","content":[{"type":"text","text":" a "}]}])"),
       openai(R"([{"content":" a ","role":"user"}])")},
      {"tool_result_array_content_joined",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
               R"("content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]}])"),
       openai(R"([{"content":"ab","role":"tool","tool_call_id":"t"}])")},
      {"tool_result_number_content",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":5}]}])"),
       openai(R"([{"content":"","role":"tool","tool_call_id":"t"}])")},
      {"tool_result_object_content",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":{"a":1}}]}])"),
       openai(R"([{"content":"","role":"tool","tool_call_id":"t"}])")},
      {"tool_result_array_with_non_object",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
               R"("content":[{"type":"text","text":"a"},1]}]}])"),
       openai(R"([{"content":"","role":"tool","tool_call_id":"t"}])")},
      {"tool_result_null_content",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":null}]}])"),
       openai(R"([{"content":"","role":"tool","tool_call_id":"t"}])")},
      {"tool_result_extra_keys_dropped",
       request(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"x",)"
               R"("is_error":true}]}])"),
       openai(R"([{"content":"x","role":"tool","tool_call_id":"t"}])")},
      {"user_empty_blocks_adds_nothing",
       request(R"([{"role":"user","content":"a"},{"role":"user","content":[]}])"),
       openai(R"([{"content":"a","role":"user"}])")},
      {"tool_use_in_user_message",
       request(R"([{"role":"user","content":[{"type":"tool_use","id":"c","name":"n","input":{}}]}])"),
       std::nullopt},

      // Assistant blocks.
      {"assistant_empty_blocks", request(R"([{"role":"assistant","content":[]}])"),
       openai(R"([{"content":null,"role":"assistant"}])")},
      {"assistant_text_and_tool_use",
       request(R"([{"role":"assistant","content":[{"type":"text","text":"Reading."},)"
               R"({"type":"tool_use","id":"call_1","name":"Read","input":{"path":"README.md"}}]}])"),
       openai(R"([{"content":"Reading.","role":"assistant","tool_calls":[{"function":{"arguments":)"
              R"("{\"path\":\"README.md\"}","name":"Read"},"id":"call_1","type":"function"}]}])")},
      {"assistant_arguments_sorted",
       request(R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{"b":1,"a":2}}]}])"),
       openai(R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}",)"
              R"("name":"f"},"id":"c","type":"function"}]}])")},
      {"assistant_two_calls_in_order",
       request(R"([{"role":"assistant","content":[{"type":"tool_use","id":"c2","name":"g","input":{}},)"
               R"({"type":"text","text":"a"},{"type":"tool_use","id":"c1","name":"f","input":{}},)"
               R"({"type":"text","text":"b"}]}])"),
       openai(R"([{"content":"ab","role":"assistant","tool_calls":[)"
              R"({"function":{"arguments":"{}","name":"g"},"id":"c2","type":"function"},)"
              R"({"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}])")},
      {"assistant_thinking_dropped",
       request(R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},)"
               R"({"type":"text","text":"ok"}]}])"),
       openai(R"([{"content":"ok","role":"assistant"}])")},
      {"assistant_only_redacted_thinking",
       request(R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"xyz"}]}])"),
       openai(R"([{"content":null,"role":"assistant"}])")},
      {"thinking_in_user_message",
       request(R"([{"role":"user","content":[{"type":"thinking","thinking":"hmm","signature":"sig"}]}])"),
       std::nullopt},

      // Copied and dropped top-level keys.
      // A stream that is exactly true also asks the runtime for its usage.
      {"stream_and_max_tokens_copied", request(kHi, R"(,"stream":true,"max_tokens":1024)"),
       R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
       R"("stream_options":{"include_usage":true}})"},
      {"stream_true_replaces_client_stream_options",
       request(kHi, R"(,"stream":true,"stream_options":{"include_usage":false,"extra":1})"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
       R"("stream_options":{"include_usage":true}})"},
      {"stream_false_no_stream_options", request(kHi, R"(,"stream":false)"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
      {"stream_string_copied", request(kHi, R"(,"stream":"yes","max_tokens":null)"),
       R"({"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":"yes"})"},
      {"stream_one_no_stream_options", request(kHi, R"(,"stream":1,"max_tokens":null)"),
       R"({"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":1})"},
      {"other_keys_dropped",
       request(kHi, R"(,"temperature":0.5,"metadata":{"user_id":"u"},"stop_sequences":["x"],"top_k":3,)"
                    R"("stream_options":{"include_usage":true},"thinking":{"type":"enabled"})"),
       openai(kHiOut)},

      // Tools.
      {"tools_empty", request(kHi, R"(,"tools":[])"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","tools":[]})"},
      {"tools_translated",
       request(kHi, R"(,"tools":[{"name":"Read","description":"Reads a file","type":"custom","cache_control":{},)"
                    R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
                    R"({"name":" w ","input_schema":{}},{"name":"x","description":5,"input_schema":{}}])"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","tools":[)"
       R"({"function":{"description":"Reads a file","name":"Read","parameters":)"
       R"({"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)"
       R"({"function":{"description":"","name":" w ","parameters":{}},"type":"function"},)"
       R"({"function":{"description":"","name":"x","parameters":{}},"type":"function"}]})"},

      // Tool choice.
      {"tool_choice_any", request(kHi, R"(,"tool_choice":{"type":"any"})"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","tool_choice":"required"})"},
      {"tool_choice_auto", request(kHi, R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true})"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","tool_choice":"auto"})"},
      {"tool_choice_none", request(kHi, R"(,"tool_choice":{"type":"none"})"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m","tool_choice":"none"})"},
      {"tool_choice_tool", request(kHi, R"(,"tool_choice":{"type":"tool","name":"Read"})"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m",)"
       R"("tool_choice":{"function":{"name":"Read"},"type":"function"}})"},
      {"tool_choice_tool_empty_name", request(kHi, R"(,"tool_choice":{"type":"tool","name":""})"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m",)"
       R"("tool_choice":{"function":{"name":""},"type":"function"}})"},
      {"tool_choice_tool_without_name", request(kHi, R"(,"tool_choice":{"type":"tool"})"), std::nullopt},
      {"tool_choice_tool_numeric_name", request(kHi, R"(,"tool_choice":{"type":"tool","name":1})"), std::nullopt},
      {"tool_choice_openai_style",
       request(kHi, R"(,"tool_choice":{"type":"function","function":{"name":"Read"}})"), std::nullopt},
      {"tool_choice_bare_string", request(kHi, R"(,"tool_choice":"auto")"), std::nullopt},
      {"tool_choice_null", request(kHi, R"(,"tool_choice":null)"), std::nullopt},
      {"tool_choice_capital_type", request(kHi, R"(,"tool_choice":{"type":"Any"})"), std::nullopt},
  };
}

// Runs each Case in cases() as its own test.
class RequestTranslationTest : public testing::TestWithParam<Case> {};

TEST_P(RequestTranslationTest, TranslatesToCompactOpenAiBody) {
  const Case& c = GetParam();
  // The body is parsed first and a parse failure fails the test. Refusal cases therefore exercise
  // the translator, never the parser.
  auto body = json::parse(c.body);
  ASSERT_TRUE(body.has_value()) << c.body;
  auto result = translate_anthropic_request(*body, c.x_api_key, c.anthropic_version);
  if (!c.expected) {
    // On an unexpected success, prints what was produced.
    ASSERT_FALSE(result.has_value()) << json::dump_compact(*result);
    EXPECT_EQ(result.error(), GatewayError::InvalidRequest);
    return;
  }
  ASSERT_TRUE(result.has_value());
  // The comparison is on compact text, so any change in key order, spacing or number formatting
  // fails the case.
  EXPECT_EQ(json::dump_compact(*result), *c.expected);
}

// Test names come from Case::name. gtest requires each name to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RequestTranslationTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

// A client's second turn of a tool loop sends back the previous answer
// (reasoning included) and the tool result followed by more text. The
// translated history must be one the runtime accepts: the tool message right
// after the assistant's call.
TEST(RequestTranslationToolLoop, SecondTurnIsValidOpenAiHistory) {
  // History: a user turn, an assistant turn with thinking and a tool call, then a user turn with a
  // tool result followed by text.
  auto body = json::parse(R"({"model":"tolmak3.8-27b","max_tokens":512,"stream":true,
    "tools":[{"name":"Read","input_schema":{"type":"object"}}],
    "messages":[
      {"role":"user","content":"Read the readme"},
      {"role":"assistant","content":[
        {"type":"thinking","thinking":"I should read it.","signature":""},
        {"type":"tool_use","id":"call_1","name":"Read","input":{"path":"README.md"}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"call_1","content":[{"type":"text","text":"# Readme"}]},
        {"type":"text","text":"Summarise it."}]}]})");
  ASSERT_TRUE(body.has_value());
  auto result = translate_anthropic_request(*body, true, true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(protocol::validate_openai_request(*result), std::nullopt);
  const json::Value& messages = (*result)["messages"];
  // Four messages come out. The thinking block is dropped, and the tool message comes before the
  // user text because tool results are emitted first.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[3]["role"], "user");
}

// Bodies nest at most 128 levels: the deepest accepted body translates (its
// input written back as arguments text), one level more is not JSON at all.
TEST(RequestTranslationDepth, DeepestAcceptedBodyTranslates) {
  // Builds a body whose tool_use input holds `arrays` empty arrays nested under the key "a".
  auto body_with_input_arrays = [](std::size_t arrays) {
    return R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f",)"
           R"("input":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}]}]}";
  };
  // body, messages, message, content, block and input make six levels.
  auto deepest = json::parse(body_with_input_arrays(122));
  // 6 + 122 = 128 levels, the deepest the parser accepts.
  ASSERT_TRUE(deepest.has_value());
  auto result = translate_anthropic_request(*deepest, true, true);
  ASSERT_TRUE(result.has_value());
  // The nested arrays come back unchanged in the arguments string, so translating and dumping both
  // handle the full depth.
  EXPECT_EQ((*result)["messages"][0]["tool_calls"][0]["function"]["arguments"],
            R"({"a":)" + std::string(122, '[') + std::string(122, ']') + "}");

  auto too_deep = json::parse(body_with_input_arrays(123));
  // 123 arrays make 129 levels, so the parser refuses the body before translation could see it.
  EXPECT_FALSE(too_deep.has_value());
}

TEST(AnthropicContentText, ReadsStringsAndTextBlocks) {
  struct Row {
    std::string value;
    std::optional<std::string> text;
  };
  // A string is returned as is, and an array yields the joined text of blocks whose type is
  // "text". Other objects are skipped, including those whose type is not a string. A non-object
  // element, a text block with missing or non-string text, or a value that is neither a string nor
  // an array gives nullopt.
  const std::vector<Row> rows = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {"[]", ""},
      {R"([{"type":"image"},{"text":"no type"},{"type":1,"text":"x"}])", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])", "ab"},
      {R"([{"type":"text","text":"a"},"b"])", std::nullopt},
      {R"([{"type":"text"}])", std::nullopt},
      {R"([{"type":"text","text":null}])", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"3", std::nullopt},
      {R"({"type":"text","text":"a"})", std::nullopt},
  };
  for (const Row& row : rows) {
    auto value = json::parse(row.value);
    ASSERT_TRUE(value.has_value()) << row.value;
    EXPECT_EQ(anthropic_content_text(*value), row.text) << row.value;
  }
}

}  // namespace
}  // namespace tolmak::gateway
