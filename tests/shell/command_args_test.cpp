/*
 * Tests how shell command arguments are read from JSON values. Plain text and boolean readers
 * accept only their own type. Connection settings and local asset paths are accepted either as an
 * object by field name or as an array by position. Each failure must give one exact reason text,
 * so the cases pin which fault is reported first.
 */
#include "shell/command_args.hpp"

#include <gtest/gtest.h>

namespace tolmak::shell {
namespace {

// Parses test JSON, flags a parse failure at once and falls back to an empty value so the test can
// continue.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

const char* kFullConnection = R"({"id":"c1","name":"n","compatibilityAddress":"http://127.0.0.1:18082/v1",
  "protocol":"open_ai_chat_completions","preset":"custom","primaryModel":"p","normalModel":"m",
  "fastModel":"f","subagentModel":"s","enabled":true})";

TEST(CommandArgs, TextAndBooleanTakeOnlyTheirOwnType) {
  EXPECT_EQ(read_text_argument(J("\"\"")).value(), "");
  // Reasons name the JSON type and show the offending value: integers in backticks, strings in
  // quotes.
  EXPECT_EQ(read_text_argument(J("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_text_argument(J("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_boolean_argument(J("false")).value(), false);
  EXPECT_EQ(read_boolean_argument(J("\"true\"")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_boolean_argument(J("1")).error(), "invalid type: integer `1`, expected a boolean");
}

TEST(CommandArgs, ConnectionConfigReasons) {
  auto with = [](std::string_view key, std::string_view value) {
    json::Value v = J(kFullConnection);
    v[std::string(key)] = J(value);
    return v;
  };
  auto without = [](std::string_view key) {
    json::Value v = J(kFullConnection);
    v.erase(std::string(key));
    return v;
  };
  const std::string protocols = "one of `open_ai_chat_completions`, `anthropic_messages`, `open_ai_responses`";
  const std::string presets = "one of `ostrel_code`, `claude_code`, `open_ai_compatible`, `custom`";
  json::Value both_wrong = with("enabled", "\"true\"");
  // With two bad fields, the reason expected is the enabled one, even though id comes first in the
  // written text.
  both_wrong["id"] = 5;
  struct Case {
    const char* what;
    json::Value value;
    std::string reason;
  };
  const Case cases[] = {
      {"empty object", J("{}"), "missing field `id`"},
      {"missing fastModel", without("fastModel"), "missing field `fastModel`"},
      {"enabled as string", with("enabled", "\"true\""), "invalid type: string \"true\", expected a boolean"},
      {"enabled and id wrong: byte order", both_wrong, "invalid type: string \"true\", expected a boolean"},
      {"protocol unit variant with 1", with("protocol", R"({"anthropic_messages":1})"),
       "invalid type: integer `1`, expected unit variant"},
      {"protocol unknown in map", with("protocol", R"({"nope":null})"), "unknown variant `nope`, expected " + protocols},
      {"protocol two keys", with("protocol", R"({"a":null,"b":null})"),
       "invalid value: map, expected map with a single key"},
      {"protocol empty map", with("protocol", "{}"), "invalid value: map, expected map with a single key"},
      {"protocol number", with("protocol", "3"), "invalid type: integer `3`, expected string or map"},
      {"preset in capitals", with("preset", "\"CUSTOM\""), "unknown variant `CUSTOM`, expected " + presets},
      {"apiKeyId number", with("apiKeyId", "7"), "invalid type: integer `7`, expected a string"},
      {"not a record", J("\"x\""), "invalid type: string \"x\", expected struct ConnectionConfig"},
      {"null record", J("null"), "invalid type: null, expected struct ConnectionConfig"},
      {"array of 10", J(R"(["c","n","a","anthropic_messages","custom","p","m","f","s",true])"),
       "invalid length 10, expected struct ConnectionConfig with 11 elements"},
      {"array of 12", J(R"(["c","n","a","anthropic_messages","custom","p","m","f","s",true,null,1])"),
       "invalid length 12, expected fewer elements in array"},
      {"array with bad element 4", J(R"(["c","n","a","x","custom","p","m","f","s",true,null])"),
       "unknown variant `x`, expected " + protocols},
  };
  for (const auto& c : cases) {
    auto r = read_connection_config_argument(c.value);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.reason) << c.what;
  }
}

TEST(CommandArgs, ConnectionConfigReadsBothForms) {
  auto object = read_connection_config_argument(J(kFullConnection));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->compatibilityAddress, "http://127.0.0.1:18082/v1");
  EXPECT_EQ(object->protocol, config::ConnectionProtocol::OpenAiChatCompletions);
  EXPECT_FALSE(object->apiKeyId.has_value());

  json::Value v = J(kFullConnection);
  // The map form with a null value is accepted, and unknown keys such as "unknown" are ignored.
  v["protocol"] = J(R"({"anthropic_messages":null})");
  v["apiKeyId"] = "key-1";
  v["unknown"] = 1;
  auto with_extra = read_connection_config_argument(v);
  ASSERT_TRUE(with_extra) << with_extra.error();
  EXPECT_EQ(with_extra->protocol, config::ConnectionProtocol::AnthropicMessages);
  EXPECT_EQ(with_extra->apiKeyId, "key-1");

  auto array = read_connection_config_argument(
      J(R"(["c","n","a","open_ai_responses","claude_code","p","m","f","s",false,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->preset, config::ClientPreset::ClaudeCode);
  EXPECT_EQ(array->protocol, config::ConnectionProtocol::OpenAiResponses);
  EXPECT_EQ(array->subagentModel, "s");
  EXPECT_FALSE(array->enabled);
}

TEST(CommandArgs, LocalAssetPaths) {
  EXPECT_EQ(read_local_asset_paths_argument(J("{}")).error(), "missing field `llamaServerPath`");
  EXPECT_EQ(read_local_asset_paths_argument(J(R"({"llamaServerPath":"a"})")).error(), "missing field `modelPath`");
  // Asset paths take exactly two array elements, server path first and model path second.
  EXPECT_EQ(read_local_asset_paths_argument(J(R"(["a"])")).error(),
            "invalid length 1, expected struct LocalAssetPaths with 2 elements");
  EXPECT_EQ(read_local_asset_paths_argument(J(R"(["a","b","c"])")).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_local_asset_paths_argument(J("5")).error(), "invalid type: integer `5`, expected struct LocalAssetPaths");

  auto array = read_local_asset_paths_argument(J(R"(["server","model"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->llama_server_path, "server");
  EXPECT_EQ(array->model_path, "model");
  // Unknown keys are ignored here as well.
  auto extra = read_local_asset_paths_argument(J(R"({"llamaServerPath":"s","modelPath":"m","x":1})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->model_path, "m");
}

}  // namespace
}  // namespace tolmak::shell
