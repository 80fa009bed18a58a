/*
 * Runs validate_anthropic_request over a table of JSON bodies and header flags. It checks that the
 * validator accepts the valid rows and reports exactly one issue for each invalid row: a code, a
 * path and a message. Each row's body is parsed with json::parse and passed with its two header
 * booleans, and any error is compared field by field with the row's Expected. Small factory
 * helpers build each Expected from a path, so each message text is written once. The last groups
 * of rows show that the first failure in document order is the one reported, and that keys the
 * validator does not name are let through.
 */
#include "gateway/anthropic_request_validator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tolmak::gateway {
namespace {

// The three fields are compared exactly with the validator's error, so any change in wording or
// path format fails the matching rows.
struct Expected {
  // One code spans several kinds of failure; "invalid_type" is used for a wanted string, object or
  // array alike, so only the message tells them apart.
  std::string code;
  // Body paths start at "$", join keys with dots and index arrays from zero, as in
  // "$.messages[1].content[0].text"; header issues use the bare header name instead.
  std::string path;
  std::string message;
};

// One table row, filled by aggregate initialisation in field order: name, body, issue, then the
// two header flags.
struct Case {
  // Becomes the generated test's name, so it must be unique and use only letters, digits and
  // underscores.
  std::string name;
  // Must parse: the test asserts that json::parse succeeds, so malformed JSON would fail the row
  // rather than test a rejection.
  std::string body;  // JSON text
  std::optional<Expected> issue;  // nullopt: accepted
  // Both flags default to true, so body rows stay short; only the header rows at the top of the
  // table set them to false.
  bool x_api_key = true;
  bool anthropic_version = true;
};


// Builds any Expected; the helpers below fix the code and message for one kind of failure and take
// only the path.
Expected at(std::string code, std::string path, std::string message) {
  return Expected{std::move(code), std::move(path), std::move(message)};
}
Expected missing(std::string path) { return at("missing_field", std::move(path), "required field is missing"); }
// Also expected for JSON null, as in model_null and block_type_null: null counts as "not a string"
// rather than as missing.
Expected not_string(std::string path) { return at("invalid_type", std::move(path), "expected a string"); }
// Expected for strings that are empty or hold only whitespace, such as " \t " for the model or " "
// for a block type.
Expected blank(std::string path) { return at("invalid_value", std::move(path), "string must not be empty"); }
// Used both for a body root that is an array, null or string (path "$") and for array or null
// values where an object is required, such as tool_use input.
Expected not_object(std::string path) { return at("invalid_type", std::move(path), "expected a JSON object"); }
// Content may be a string or an array, so null, a number or an object for content all expect this
// issue, while "" and [] are accepted.
Expected not_array(std::string path) { return at("invalid_type", std::move(path), "expected a JSON array"); }
// Expected for role strings the table refuses: a capitalised "User" or "System", " user",
// "developer" and "tool"; lowercase "system" is accepted by other rows.
Expected bad_role(std::string path) {
  return at("invalid_role", std::move(path), "Anthropic Messages only accepts user and assistant roles");
}
// Its path ends at the block's "type" key, since the value of that key is what is refused.
Expected unsupported(std::string path) {
  return at("unsupported_content_block", std::move(path), "unsupported Anthropic content block type");
}
// Unlike unsupported, its path ends at the block itself rather than at the block's type key.
Expected tool_result_role(std::string path) {
  return at("invalid_tool_result_role", std::move(path), "tool_result blocks must be sent in a user message");
}

// The api-key issue is expected even when both headers are absent, so x-api-key is checked before
// anthropic-version.
const Expected kMissingApiKey = at("missing_header", "x-api-key",
                                   "x-api-key header is required by the Anthropic Messages protocol");
const Expected kMissingVersion = at("missing_header", "anthropic-version",
                                    "anthropic-version header is required by the Anthropic Messages protocol");

// A valid request around one message list.
std::string with_messages(const std::string& messages) { return R"({"model":"m","messages":)" + messages + "}"; }
// A valid request whose single user message holds `block`.
std::string user_block(const std::string& block) {
  // The single message sits at index 0, so block paths read "$.messages[0].content[i]".
  return with_messages(R"([{"role":"user","content":[)" + block + "]}]");
}
// A valid request with a user message, then an assistant message holding `block`.
std::string assistant_block(const std::string& block) {
  // The leading user message puts the assistant message at index 1, so its block paths start
  // "$.messages[1].content".
  return with_messages(R"([{"role":"user","content":"hi"},{"role":"assistant","content":[)" + block + "]}]");
}
// A valid request with a user message, then a system message holding `blocks`.
std::string system_block(const std::string& blocks) {
  // As with assistant_block, the system message is at index 1; its blocks are inserted verbatim,
  // so one call can hold several comma-separated blocks.
  return with_messages(R"([{"role":"user","content":"hi"},{"role":"system","content":[)" + blocks + "]}]");
}
// Keeps the model and messages valid, so any issue these rows expect falls under "$.tools".
std::string with_tools(const std::string& tools) {
  return R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":)" + tools + "}";
}

// gtest finds this overload through argument-dependent lookup in Case's namespace; printing only
// the name keeps failure output from dumping whole bodies.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds the table once at registration; each row is validated on its own, so rows can be added or
// moved without changing the results of others.
std::vector<Case> cases() {
  return {
      // Headers come first; the body is not examined until both are present.
      {"neither_header", "[]", kMissingApiKey, false, false},
      {"version_only", "[]", kMissingApiKey, false, true},
      {"api_key_only", "[]", kMissingVersion, true, false},
      {"headers_present_body_array", "[]", not_object("$")},
      {"body_null", "null", not_object("$")},
      {"body_string", R"("x")", not_object("$")},

      // Model.
      {"model_missing", R"({"messages":[]})", missing("$.model")},
      {"model_empty", R"({"model":"","messages":[]})", blank("$.model")},
      {"model_spaces", R"({"model":" \t ","messages":[]})", blank("$.model")},
      {"model_number", R"({"model":5,"messages":[]})", not_string("$.model")},
      {"model_null", R"({"model":null,"messages":[]})", not_string("$.model")},
      {"model_capital_key", R"({"Model":"m","messages":[]})", missing("$.model")},

      // Messages.
      {"messages_missing", R"({"model":"m"})", missing("$.messages")},
      {"messages_empty", with_messages("[]"), at("invalid_value", "$.messages", "messages must not be empty")},
      {"messages_object", with_messages("{}"), not_array("$.messages")},
      {"messages_null", with_messages("null"), not_array("$.messages")},
      {"message_not_object", with_messages("[1]"), not_object("$.messages[0]")},
      {"role_missing", with_messages(R"([{"content":"x"}])"), missing("$.messages[0].role")},
      {"role_empty", with_messages(R"([{"role":"","content":"x"}])"), blank("$.messages[0].role")},
      {"role_number", with_messages(R"([{"role":1,"content":"x"}])"), not_string("$.messages[0].role")},
      {"role_leading_space", with_messages(R"([{"role":" user","content":"x"}])"), bad_role("$.messages[0].role")},
      {"role_capital", with_messages(R"([{"role":"User","content":"x"}])"), bad_role("$.messages[0].role")},
      {"role_system_capital", with_messages(R"([{"role":"System","content":"x"}])"), bad_role("$.messages[0].role")},
      {"role_developer", with_messages(R"([{"role":"developer","content":"x"}])"), bad_role("$.messages[0].role")},
      {"role_tool", with_messages(R"([{"role":"tool","content":"x"}])"), bad_role("$.messages[0].role")},
      {"content_missing", with_messages(R"([{"role":"user"}])"), missing("$.messages[0].content")},
      {"content_empty_string", with_messages(R"([{"role":"user","content":""}])"), std::nullopt},
      {"content_null", with_messages(R"([{"role":"user","content":null}])"), not_array("$.messages[0].content")},
      {"content_number", with_messages(R"([{"role":"user","content":5}])"), not_array("$.messages[0].content")},
      {"content_object", with_messages(R"([{"role":"user","content":{}}])"), not_array("$.messages[0].content")},
      {"content_empty_array", with_messages(R"([{"role":"assistant","content":[]}])"), std::nullopt},
      {"assistant_first_and_repeated_roles",
       with_messages(R"([{"role":"assistant","content":"a"},{"role":"assistant","content":"b"}])"), std::nullopt},

      // Content blocks.
      {"block_not_object", user_block("1"), not_object("$.messages[0].content[0]")},
      {"block_type_missing", user_block(R"({"text":"x"})"), missing("$.messages[0].content[0].type")},
      {"block_type_blank", user_block(R"({"type":" "})"), blank("$.messages[0].content[0].type")},
      {"block_type_null", user_block(R"({"type":null})"), not_string("$.messages[0].content[0].type")},
      {"text_only_spaces", user_block(R"({"type":"text","text":"   "})"), blank("$.messages[0].content[0].text")},
      {"text_missing", user_block(R"({"type":"text"})"), missing("$.messages[0].content[0].text")},
      {"text_number", user_block(R"({"type":"text","text":3})"), not_string("$.messages[0].content[0].text")},
      {"second_block_reported", user_block(R"({"type":"text","text":"ok"},{"type":"text"})"),
       missing("$.messages[0].content[1].text")},
      {"tool_use_valid", assistant_block(R"({"type":"tool_use","id":"c1","name":"Read","input":{}})"), std::nullopt},
      {"tool_use_in_user_passes_validator", user_block(R"({"type":"tool_use","id":"c1","name":"Read","input":{}})"),
       std::nullopt},
      {"tool_use_without_input", assistant_block(R"({"type":"tool_use","id":"c1","name":"Read"})"),
       missing("$.messages[1].content[0].input")},
      {"tool_use_array_input", assistant_block(R"({"type":"tool_use","id":"c1","name":"Read","input":[]})"),
       not_object("$.messages[1].content[0].input")},
      {"tool_use_null_input", assistant_block(R"({"type":"tool_use","id":"c1","name":"Read","input":null})"),
       not_object("$.messages[1].content[0].input")},
      {"tool_use_id_before_name", assistant_block(R"({"type":"tool_use"})"), missing("$.messages[1].content[0].id")},
      {"tool_use_name_before_input", assistant_block(R"({"type":"tool_use","id":"c1","name":7})"),
       not_string("$.messages[1].content[0].name")},
      {"tool_result_in_assistant", assistant_block(R"({"type":"tool_result"})"),
       tool_result_role("$.messages[1].content[0]")},
      {"tool_result_without_id", user_block(R"({"type":"tool_result"})"),
       missing("$.messages[0].content[0].tool_use_id")},
      {"tool_result_blank_id", user_block(R"({"type":"tool_result","tool_use_id":"  "})"),
       blank("$.messages[0].content[0].tool_use_id")},
      {"tool_result_content_unexamined", user_block(R"({"type":"tool_result","tool_use_id":"t","content":5})"),
       std::nullopt},
      {"image_block", user_block(R"({"type":"image","source":{}})"), unsupported("$.messages[0].content[0].type")},
      {"capital_text_type", user_block(R"({"type":"Text","text":"x"})"),
       unsupported("$.messages[0].content[0].type")},
      {"thinking_in_user", user_block(R"({"type":"thinking","thinking":"t","signature":"s"})"),
       unsupported("$.messages[0].content[0].type")},
      {"redacted_thinking_in_user", user_block(R"({"type":"redacted_thinking","data":"d"})"),
       unsupported("$.messages[0].content[0].type")},
      // A previous answer sent back with its reasoning.
      {"thinking_in_assistant", assistant_block(R"({"type":"thinking","thinking":"t","signature":"s"})"),
       std::nullopt},
      {"redacted_thinking_in_assistant", assistant_block(R"({"type":"redacted_thinking","data":"d"})"),
       std::nullopt},

      // System messages inside "messages": a string, or text blocks only.
      {"system_string", with_messages(R"([{"role":"system","content":"notes"}])"), std::nullopt},
      {"system_empty_string_and_blocks",
       with_messages(R"([{"role":"user","content":"a"},{"role":"system","content":""},)"
                     R"({"role":"system","content":[]},{"role":"user","content":"b"}])"),
       std::nullopt},
      {"system_text_blocks", system_block(R"({"type":"text","text":"a"},{"type":"text","text":"b"})"), std::nullopt},
      {"system_text_blank", system_block(R"({"type":"text","text":" "})"), blank("$.messages[1].content[0].text")},
      {"system_text_missing", system_block(R"({"type":"text"})"), missing("$.messages[1].content[0].text")},
      {"system_block_not_object", system_block("1"), not_object("$.messages[1].content[0]")},
      {"system_block_type_missing", system_block(R"({"text":"a"})"), missing("$.messages[1].content[0].type")},
      {"system_image", system_block(R"({"type":"text","text":"a"},{"type":"image","source":{}})"),
       unsupported("$.messages[1].content[1].type")},
      {"system_tool_result", system_block(R"({"type":"tool_result","tool_use_id":"t"})"),
       unsupported("$.messages[1].content[0].type")},
      {"system_tool_use", system_block(R"({"type":"tool_use","id":"c","name":"n","input":{}})"),
       unsupported("$.messages[1].content[0].type")},
      {"system_thinking", system_block(R"({"type":"thinking","thinking":"t","signature":"s"})"),
       unsupported("$.messages[1].content[0].type")},
      {"system_content_null", with_messages(R"([{"role":"system","content":null}])"),
       not_array("$.messages[0].content")},

      // Tools.
      {"tools_null", with_tools("null"), not_array("$.tools")},
      {"tools_object", with_tools("{}"), not_array("$.tools")},
      {"tools_empty", with_tools("[]"), std::nullopt},
      {"tool_not_object", with_tools("[1]"), not_object("$.tools[0]")},
      {"tool_name_missing", with_tools(R"([{"input_schema":{}}])"), missing("$.tools[0].name")},
      {"tool_name_blank", with_tools(R"([{"name":"","input_schema":{}}])"), blank("$.tools[0].name")},
      {"tool_without_schema", with_tools(R"([{"name":"Read"}])"), missing("$.tools[0].input_schema")},
      {"tool_schema_string", with_tools(R"([{"name":"Read","input_schema":"x"}])"),
       not_object("$.tools[0].input_schema")},
      {"second_tool_reported", with_tools(R"([{"name":"A","input_schema":{}},{"name":"B"}])"),
       missing("$.tools[1].input_schema")},
      {"tool_extra_keys_pass", with_tools(R"([{"name":"A","input_schema":{},"description":5,"type":"x"}])"),
       std::nullopt},

      // First failure wins.
      {"model_before_messages", R"({"messages":[1]})", missing("$.model")},
      {"message_before_tools", R"({"model":"m","messages":[1],"tools":null})", not_object("$.messages[0]")},
      {"first_message_before_second", with_messages(R"([{"role":"user","content":[1]},{"role":"x","content":""}])"),
       not_object("$.messages[0].content[0]")},
      {"role_before_content", with_messages(R"([{"role":"bot","content":null}])"), bad_role("$.messages[0].role")},

      // Keys the validator does not name.
      {"unexamined_keys",
       R"({"model":"m","messages":[{"role":"user","content":"x","extra":1}],"system":5,"max_tokens":"x",)"
       R"("stream":null,"tool_choice":7,"metadata":[]})",
       std::nullopt},
  };
}

// A value-parameterised fixture with no set-up of its own; each Case becomes one test.
class AnthropicRequestValidatorTest : public testing::TestWithParam<Case> {};

// Parses the row's body, validates it with the row's header flags, then checks either acceptance
// or the single expected issue.
TEST_P(AnthropicRequestValidatorTest, ReportsFirstIssue) {
  const Case& c = GetParam();
  auto body = json::parse(c.body);
  // Stops the row before *body is dereferenced when the body does not parse; the body text is
  // printed to show which input failed.
  ASSERT_TRUE(body.has_value()) << c.body;
  // The two booleans stand for the presence of the x-api-key and anthropic-version headers, in
  // that order.
  auto result = validate_anthropic_request(*body, c.x_api_key, c.anthropic_version);
  if (!c.issue) {
    // gtest evaluates the streamed message only when the expectation fails, that is when result
    // holds an error, so result.error() is never read on success.
    EXPECT_TRUE(result.has_value()) << result.error().code << " " << result.error().path << " "
                                    << result.error().message;
    return;
  }
  // An assertion rather than an expectation, so an unexpected success ends the test before
  // result.error() is read below.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, c.issue->code);
  EXPECT_EQ(result.error().path, c.issue->path);
  EXPECT_EQ(result.error().message, c.issue->message);
}

// The lambda names each test after its row, for example
// Table/AnthropicRequestValidatorTest.ReportsFirstIssue/model_empty; gtest rejects duplicate or
// ill-formed names at start-up.
INSTANTIATE_TEST_SUITE_P(Table, AnthropicRequestValidatorTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace tolmak::gateway
