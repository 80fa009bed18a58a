#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings_format.hpp"
#include "config/settings_store.hpp"
#include "config/support/config_fixture.hpp"

namespace tolmak::config {
namespace {

using testing::make_connection;
using testing::make_key_record;
using testing::read_file;

std::filesystem::path golden_path(std::string_view name) {
  return std::filesystem::path(TOLMAK_SOURCE_DIR) / "tests/config/golden" / name;
}

LocalConfiguration several_configuration() {
  LocalConfiguration c;
  EncryptedApiKeyRecord work = make_key_record("key-0123456789abcdef01234567", "Work", {0, 7, 255, 128});
  EncryptedApiKeyRecord old = make_key_record("key-old", "旧密钥 \"quoted\"", {42});
  old.enabled = false;
  old.revokedAt = "1700000000";
  old.lastUsedAt = "1699999999123";
  c.api_keys = {work, old};
  ConnectionConfig plain = make_connection("conn-plain", "http://127.0.0.1:18082/v1");
  plain.name = "本地 \\ gateway";
  plain.protocol = ConnectionProtocol::OpenAiResponses;
  plain.preset = ClientPreset::OpenAiCompatible;
  ConnectionConfig keyed = make_connection("conn-keyed", "http://127.0.0.1:18082");
  keyed.apiKeyId = "key-old";
  keyed.enabled = false;
  keyed.preset = ClientPreset::OstrelCode;
  c.connections = {plain, keyed};
  return c;
}

struct GoldenCase {
  std::string file;
  LocalConfiguration configuration;
};

std::vector<GoldenCase> golden_cases() {
  LocalConfiguration one_key;
  one_key.api_keys = {make_key_record("key-aaaaaaaaaaaaaaaaaaaaaaaa", "Default", {1, 0, 255})};
  return {{"empty.json", {}}, {"one_key.json", one_key}, {"several.json", several_configuration()}};
}

// Set TOLMAK_UPDATE_GOLDEN=1 to rewrite the files after a deliberate layout change.
TEST(SettingsLayout, MatchesGoldenFilesByteForByte) {
  for (const auto& c : golden_cases()) {
    auto text = serialize_wire(build_configuration_file(c.configuration, "com.local.tolmak.gateway"));
    ASSERT_TRUE(text) << c.file;
    if (std::getenv("TOLMAK_UPDATE_GOLDEN") != nullptr) testing::write_file(golden_path(c.file), *text);
    EXPECT_EQ(*text, read_file(golden_path(c.file))) << c.file;
    // Writing the same configuration twice gives the same bytes; reading gives it back.
    EXPECT_EQ(*text, *serialize_wire(build_configuration_file(c.configuration, "com.local.tolmak.gateway")));
    auto wire = parse_wire(*text);
    ASSERT_TRUE(wire) << c.file;
    EXPECT_EQ(wire->connections, c.configuration.connections);
    EXPECT_EQ(wire->apiKeys, c.configuration.api_keys);
  }
}

TEST(SettingsLayout, CompactFormsKeepDeclaredOrder) {
  ConnectionConfig c = make_connection("c1");
  EXPECT_EQ(json::dump_compact(connection_to_json(c)),
            R"({"id":"c1","name":"Local gateway","compatibilityAddress":"http://127.0.0.1:18082/v1",)"
            R"("protocol":"anthropic_messages","preset":"claude_code","primaryModel":"tolmak3.8-27b",)"
            R"("normalModel":"tolmak3.8-27b","fastModel":"tolmak3.8-27b","subagentModel":"org/tolmak3.8-27b",)"
            R"("enabled":true,"apiKeyId":null})");
  EncryptedApiKeyRecord k = make_key_record("key-1", "Work");
  k.lastUsedAt = "5";
  EXPECT_EQ(json::dump_compact(api_key_summary_to_json(summarize_api_key(k))),
            R"({"id":"key-1","label":"Work","enabled":true,"revokedAt":null,"lastUsedAt":"5"})");
}

const std::string kConnection =
    R"({"id":"c1","name":"n","compatibilityAddress":"http://127.0.0.1:1","protocol":"open_ai_chat_completions",)"
    R"("preset":"custom","primaryModel":"m","normalModel":"m","fastModel":"m","subagentModel":"m","enabled":true})";
const std::string kKey = R"({"id":"k1","label":"L","enabled":true,"protectedSecret":[1,2]})";

std::string document(std::string connection = kConnection, std::string key = kKey, std::string version = "1",
                     std::string extra_root = "") {
  return R"({"schemaVersion":)" + version + R"(,"productIdentifier":"com.local.tolmak.gateway",)" + extra_root +
         R"("connections":[)" + connection + R"(],"apiKeys":[)" + key + "]}";
}

std::string with(std::string base, const std::string& from, const std::string& to) {
  const auto at = base.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no " << from;
  else base.replace(at, from.size(), to);
  return base;
}

struct ReadCase {
  std::string name;
  std::string text;
  bool readable;
};

TEST(SettingsReading, StrictAboutShapeTypesAndWidths) {
  const std::vector<ReadCase> cases = {
      {"baseline", document(), true},
      {"surrounding white space", " \t\r\n" + document() + "\n ", true},
      {"byte-order mark", "\xEF\xBB\xBF" + document(), false},
      {"trailing text", document() + "x", false},
      {"root is an array", "[" + document() + "]", false},
      {"unknown root key", document(kConnection, kKey, "1", R"("comment":"x",)"), false},
      {"repeated root key", document(kConnection, kKey, "1", R"("schemaVersion":1,)"), false},
      {"missing root key", with(document(), R"("productIdentifier":"com.local.tolmak.gateway",)", ""), false},
      {"unknown connection key", document(with(kConnection, "{", R"({"note":{"a":1,"a":2},)")), true},
      {"repeated unknown connection key", document(with(kConnection, "{", R"({"note":1,"note":2,)")), true},
      {"repeated known connection key", document(with(kConnection, "{", R"({"name":"x",)")), false},
      {"repeated known key-record key", document(kConnection, with(kKey, "{", R"({"enabled":false,)")), false},
      {"unknown key-record key", document(kConnection, with(kKey, "{", R"({"secretHint":null,)")), true},
      {"apiKeyId null", document(with(kConnection, "}", R"(,"apiKeyId":null})")), true},
      {"apiKeyId number", document(with(kConnection, "}", R"(,"apiKeyId":1})")), false},
      {"protocol in other case", document(with(kConnection, "open_ai_chat_completions", "Open_ai_chat_completions")), false},
      {"unknown preset", document(with(kConnection, "custom", "vim")), false},
      {"protocol as object", document(with(kConnection, R"("open_ai_chat_completions")", R"({"anthropic_messages":null})")), false},
      {"enabled as string", document(with(kConnection, R"("enabled":true)", R"("enabled":"true")")), false},
      {"id as number", document(with(kConnection, R"("id":"c1")", R"("id":1)")), false},
      {"missing required connection key", document(with(kConnection, R"("fastModel":"m",)", "")), false},
      {"key record without times", document(), true},
      {"revokedAt null", document(kConnection, with(kKey, "}", R"(,"revokedAt":null,"lastUsedAt":"1"})")), true},
      {"revokedAt number", document(kConnection, with(kKey, "}", R"(,"revokedAt":1})")), false},
      {"no protectedSecret", document(kConnection, R"({"id":"k1","label":"L","enabled":true})"), false},
      {"secret byte 255", document(kConnection, with(kKey, "[1,2]", "[255,0]")), true},
      {"secret byte 256", document(kConnection, with(kKey, "[1,2]", "[256]")), false},
      {"secret byte -1", document(kConnection, with(kKey, "[1,2]", "[-1]")), false},
      {"secret byte 1.5", document(kConnection, with(kKey, "[1,2]", "[1.5]")), false},
      {"secret byte as text", document(kConnection, with(kKey, "[1,2]", R"(["1"])")), false},
      {"schemaVersion 2 reads (validation refuses it later)", document(kConnection, kKey, "2"), true},
      {"schemaVersion 4294967295", document(kConnection, kKey, "4294967295"), true},
      {"schemaVersion 4294967296", document(kConnection, kKey, "4294967296"), false},
      {"schemaVersion 1.0", document(kConnection, kKey, "1.0"), false},
      {"schemaVersion 1e0", document(kConnection, kKey, "1e0"), false},
      {"schemaVersion -1", document(kConnection, kKey, "-1"), false},
      {"schemaVersion as text", document(kConnection, kKey, "\"1\""), false},
      {"invalid UTF-8 in a string", document(with(kConnection, R"("name":"n")", "\"name\":\"\xC3\x28\"")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wire(c.text).has_value(), c.readable) << c.name;
}

TEST(SettingsReading, OptionalKeysDefaultAndUnknownKeysDisappearOnSave) {
  auto wire = parse_wire(document(with(kConnection, "{", R"({"note":"dropped",)")));
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->schemaVersion, 1u);
  ASSERT_EQ(wire->connections.size(), 1u);
  EXPECT_FALSE(wire->connections[0].apiKeyId.has_value());
  EXPECT_EQ(wire->connections[0].protocol, ConnectionProtocol::OpenAiChatCompletions);
  EXPECT_EQ(wire->connections[0].preset, ClientPreset::Custom);
  ASSERT_EQ(wire->apiKeys.size(), 1u);
  EXPECT_FALSE(wire->apiKeys[0].revokedAt.has_value());
  EXPECT_FALSE(wire->apiKeys[0].lastUsedAt.has_value());
  EXPECT_EQ(wire->apiKeys[0].protectedSecret, (std::vector<std::uint8_t>{1, 2}));

  auto text = serialize_wire(*wire);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("note"), std::string::npos);
  EXPECT_NE(text->find("\"apiKeyId\": null"), std::string::npos);
  EXPECT_NE(text->find("\"revokedAt\": null"), std::string::npos);
}

TEST(EnumerationNames, ExactLookupOnly) {
  EXPECT_EQ(connection_protocol_from_name("anthropic_messages"), ConnectionProtocol::AnthropicMessages);
  EXPECT_EQ(connection_protocol_from_name("open_ai_responses"), ConnectionProtocol::OpenAiResponses);
  EXPECT_EQ(client_preset_from_name("ostrel_code"), ClientPreset::OstrelCode);
  EXPECT_EQ(client_preset_from_name("open_ai_compatible"), ClientPreset::OpenAiCompatible);
  EXPECT_FALSE(connection_protocol_from_name("Anthropic_messages"));
  EXPECT_FALSE(client_preset_from_name("custom "));
  EXPECT_EQ(client_preset_name(ClientPreset::ClaudeCode), "claude_code");
}

}  // namespace
}  // namespace tolmak::config
