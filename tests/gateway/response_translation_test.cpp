/*
 * Table-driven tests for translate_openai_response, which turns a parsed OpenAI chat completion
 * answer into a compact Anthropic message or refuses it with
 * GatewayError::InvalidUpstreamResponse. Each Case pairs the answer as JSON text with the expected
 * compact dump, or nullopt for a refusal. The builders answer, anthropic and tool_call assemble
 * the repeated parts, so most cases differ only in the field under test. The parameterized test
 * parses the answer, translates it with kFallbackModel and compares the dump_compact text; PrintTo
 * and the name generator make each case's name show in failures and test ids.
 */
#include "gateway/response_translation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tolmak::gateway {
namespace {

// Passed to every translation; cases whose model is missing or null expect this value as the
// output model, as no_id_no_model shows.
constexpr std::string_view kFallbackModel = "tolmak3.8-27b";

// name becomes the gtest parameter name, so it must be unique and made only of letters, digits and
// underscores.
struct Case {
  std::string name;
  std::string answer;                   // OpenAI answer, JSON text
  std::optional<std::string> expected;  // compact Anthropic message; nullopt: InvalidUpstreamResponse
};

// An answer whose first choice carries `message` (a JSON object text) and `choice_rest`.
std::string answer(const std::string& message, const std::string& choice_rest = "", const std::string& rest = "") {
  // The message text is spliced in raw; choice_rest lands inside the choice after the message and
  // rest lands after the choices array, so both must start with a comma. For example,
  // answer(kHiMessage, R"(,"finish_reason":"length")") ends in
  // ..."content":"Hi"},"finish_reason":"length"}]}.
  return R"({"id":"chatcmpl-1","model":"up","choices":[{"index":0,"message":)" + message + choice_rest + "}]" + rest +
         "}";
}
// The Anthropic message for id "chatcmpl-1", model "up", and the given content and stop reason, usage 0/0.
std::string anthropic(const std::string& content, const std::string& stop_reason = "end_turn") {
  // Keys are written in sorted order because the comparison is against dump_compact text, which
  // sorts keys, as the reordered {"y":1,"x":[]} arguments coming out as {"x":[],"y":1} show.
  return R"({"content":)" + content + R"(,"id":"chatcmpl-1","model":"up","role":"assistant","stop_reason":")" +
         stop_reason + R"(","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})";
}
const std::string kHiMessage = R"({"role":"assistant","content":"Hi"})";
const std::string kHiBlock = R"([{"text":"Hi","type":"text"}])";

// The arguments are encoded as a JSON string, the form OpenAI uses. "[1]" is therefore sent as the
// string "[1]", and the translator must parse it itself. The call always has id call_1 and name
// Read.
std::string tool_call(const std::string& arguments) {
  return R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
         R"("function":{"name":"Read","arguments":)" +
         json::dump_compact(json::Value(arguments)) + "}}]}";
}

// nested_arrays(3) is "[[[]]]"; depth 200 inside the arguments must be refused.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Found by argument-dependent lookup, so gtest prints only the case name and not the whole struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The table pins these rules. A model that is missing or null falls back, while "" is refused. An
// id that is empty or not a string becomes msg_tolmak_local_gateway. The first choice is used even
// when its role is "tool" and later entries are malformed. Content given as an array of parts, no
// choices, a missing message or a non-object answer is refused. Usage may omit total_tokens but
// must not be null or negative.
std::vector<Case> cases() {
  // Blocks come in the order thinking, text, tool_use. A reasoning_content key that is present
  // suppresses reasoning even when it is null, empty or numeric. Whitespace text is kept, but a
  // message with nothing to show is refused. finish_reason matches case-sensitively: length
  // becomes max_tokens, content_filter becomes refusal and tool_calls becomes tool_use, even with
  // no calls. stop, null and unknown values such as "Length" become end_turn, and "" is refused.
  return {
      {"plain_with_usage",
       R"({"id":"chatcmpl-9","object":"chat.completion","model":"tolmak3.8-27b","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})",
       R"({"content":[{"text":"Hi","type":"text"}],"id":"chatcmpl-9","model":"tolmak3.8-27b","role":"assistant",)"
       R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":10,"output_tokens":2}})"},

      // Id and model.
      {"no_id_no_model", R"({"choices":[{"message":{"content":"Hi"}}]})",
       R"({"content":[{"text":"Hi","type":"text"}],"id":"msg_tolmak_local_gateway","model":"tolmak3.8-27b",)"
       R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"empty_id_null_model", R"({"id":"","model":null,"choices":[{"message":{"content":"Hi"}}]})",
       R"({"content":[{"text":"Hi","type":"text"}],"id":"msg_tolmak_local_gateway","model":"tolmak3.8-27b",)"
       R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"numeric_id", R"({"id":7,"model":" up ","choices":[{"message":{"content":"Hi"}}]})",
       R"({"content":[{"text":"Hi","type":"text"}],"id":"msg_tolmak_local_gateway","model":" up ",)"
       R"("role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"empty_model_refused", R"({"model":"","choices":[{"message":{"content":"Hi"}}]})", std::nullopt},

      // Content blocks.
      {"reasoning_content_then_text", answer(R"({"reasoning_content":"think","content":"Hi"})"),
       anthropic(R"([{"thinking":"think","type":"thinking"},{"text":"Hi","type":"text"}])")},
      {"null_reasoning_content_hides_reasoning",
       answer(R"({"reasoning_content":null,"reasoning":"think","content":"Hi"})"), anthropic(kHiBlock)},
      {"empty_reasoning_content_hides_reasoning",
       answer(R"({"reasoning_content":"","reasoning":"think","content":"Hi"})"), anthropic(kHiBlock)},
      {"numeric_reasoning_content", answer(R"({"reasoning_content":5,"content":"Hi"})"), anthropic(kHiBlock)},
      {"reasoning_used_without_reasoning_content", answer(R"({"reasoning":" think ","content":"Hi"})"),
       anthropic(R"([{"thinking":" think ","type":"thinking"},{"text":"Hi","type":"text"}])")},
      {"only_reasoning", answer(R"({"content":null,"reasoning_content":"think"})"),
       anthropic(R"([{"thinking":"think","type":"thinking"}])")},
      {"white_space_content_kept", answer(R"({"content":"  "})"), anthropic(R"([{"text":"  ","type":"text"}])")},
      {"null_content_nothing_else", answer(R"({"content":null})"), std::nullopt},
      {"empty_content_nothing_else", answer(R"({"content":""})"), std::nullopt},
      {"no_content_key", answer(R"({"role":"assistant"})"), std::nullopt},
      {"empty_tool_calls_and_no_content", answer(R"({"content":"","tool_calls":[]})"), std::nullopt},

      // Tool calls.
      {"tool_call", answer(tool_call(R"({"path":"README.md"})"), R"(,"finish_reason":"tool_calls")"),
       anthropic(R"([{"id":"call_1","input":{"path":"README.md"},"name":"Read","type":"tool_use"}])", "tool_use")},
      {"text_then_two_calls_in_order",
       answer(R"({"content":"Reading.","tool_calls":[)"
              R"({"id":"b","type":"function","function":{"name":"g","arguments":" {\"y\":1,\"x\":[]} "}},)"
              R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"),
       anthropic(R"([{"text":"Reading.","type":"text"},{"id":"b","input":{"x":[],"y":1},"name":"g","type":"tool_use"},)"
                 R"({"id":"a","input":{},"name":"f","type":"tool_use"}])")},
      {"arguments_array", answer(tool_call("[1]")), std::nullopt},
      {"arguments_not_json", answer(tool_call("{\"path\":")), std::nullopt},
      {"arguments_with_trailing_text", answer(tool_call("{} x")), std::nullopt},
      {"arguments_nested_too_deep", answer(tool_call("{\"a\":" + nested_arrays(200) + "}")), std::nullopt},
      {"tool_call_custom_type",
       answer(R"({"content":"Hi","tool_calls":[{"id":"c","type":"custom","function":{"name":"f","arguments":"{}"}}]})"),
       std::nullopt},

      // Stop reasons.
      {"finish_length", answer(kHiMessage, R"(,"finish_reason":"length")"), anthropic(kHiBlock, "max_tokens")},
      {"finish_content_filter", answer(kHiMessage, R"(,"finish_reason":"content_filter")"),
       anthropic(kHiBlock, "refusal")},
      {"finish_tool_calls_without_calls", answer(kHiMessage, R"(,"finish_reason":"tool_calls")"),
       anthropic(kHiBlock, "tool_use")},
      {"finish_stop", answer(kHiMessage, R"(,"finish_reason":"stop")"), anthropic(kHiBlock, "end_turn")},
      {"finish_other", answer(kHiMessage, R"(,"finish_reason":"Length")"), anthropic(kHiBlock, "end_turn")},
      {"finish_null", answer(kHiMessage, R"(,"finish_reason":null)"), anthropic(kHiBlock, "end_turn")},
      {"finish_empty_refused", answer(kHiMessage, R"(,"finish_reason":"")"), std::nullopt},

      // Usage.
      {"usage_without_total",
       answer(kHiMessage, "", R"(,"usage":{"prompt_tokens":3,"completion_tokens":4,"extra":1})"),
       R"({"content":[{"text":"Hi","type":"text"}],"id":"chatcmpl-1","model":"up","role":"assistant",)"
       R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":4}})"},
      {"usage_null_refused", answer(kHiMessage, "", R"(,"usage":null)"), std::nullopt},
      {"usage_negative_refused", answer(kHiMessage, "", R"(,"usage":{"prompt_tokens":-1,"completion_tokens":0})"),
       std::nullopt},

      // Only the first choice counts; its role is not looked at.
      {"later_choices_ignored",
       R"({"id":"chatcmpl-1","model":"up","choices":[{"message":{"role":"tool","content":"Hi"}},5,)"
       R"({"message":{"content":"other"},"finish_reason":"length"}]})",
       anthropic(kHiBlock)},
      {"content_parts_refused", answer(R"({"content":[{"type":"text","text":"Hi"}]})"), std::nullopt},
      {"no_choices", R"({"choices":[]})", std::nullopt},
      {"message_missing", R"({"choices":[{"finish_reason":"stop"}]})", std::nullopt},
      {"answer_not_object", "[]", std::nullopt},
  };
}

// Empty fixture; TestWithParam only supplies GetParam.
class ResponseTranslationTest : public testing::TestWithParam<Case> {};

TEST_P(ResponseTranslationTest, TranslatesToAnthropicMessage) {
  const Case& c = GetParam();
  // Asserting the parse first makes a broken table entry fail here, not inside the translator.
  auto value = json::parse(c.answer);
  ASSERT_TRUE(value.has_value()) << c.answer;
  auto result = translate_openai_response(*value, kFallbackModel);
  if (!c.expected) {
    // gtest evaluates the streamed message only when the assertion fails, which means result holds
    // a value, so the dereference shows the message that was produced unexpectedly.
    ASSERT_FALSE(result.has_value()) << json::dump_compact(*result);
    // A refusal must carry this specific error, not just any error.
    EXPECT_EQ(result.error(), GatewayError::InvalidUpstreamResponse);
    return;
  }
  ASSERT_TRUE(result.has_value());
  // Comparing compact text makes key order, spacing and number formatting part of the expectation.
  EXPECT_EQ(json::dump_compact(*result), *c.expected);
}

// The name generator reuses Case::name, so each case gets its own readable test id.
INSTANTIATE_TEST_SUITE_P(Table, ResponseTranslationTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace tolmak::gateway
