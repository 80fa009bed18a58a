/*
 * Checks that bridge_reply_envelope builds a JSON object with ok set from its flag. On success the
 * payload is already JSON and appears as-is under "value". On failure the payload is plain text
 * stored as the "error" string.
 */
#include "platform/desktop/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tolmak::platform::desktop {
namespace {

TEST(BridgeEnvelope, CarriesResultsVerbatimAndErrorsAsPlainStrings) {
  struct Case {
    bool ok;
    std::string payload;
    json::Value expected;
  };
  // A success payload must itself be valid JSON. Error texts with quotes, a newline, a backslash,
  // non-ASCII characters or no content at all still come back as the same string.
  const Case cases[] = {
      {true, R"({"stage":"idle","completedBytes":0})",
       json::parse(R"({"ok":true,"value":{"stage":"idle","completedBytes":0}})").value()},
      {true, "null", json::parse(R"({"ok":true,"value":null})").value()},
      {false, "您的电脑无法运行该软件", json::Value{{"ok", false}, {"error", "您的电脑无法运行该软件"}}},
      {false, "Command \"x\" not found\n\\", json::Value{{"ok", false}, {"error", "Command \"x\" not found\n\\"}}},
      {false, "", json::Value{{"ok", false}, {"error", ""}}},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(bridge_reply_envelope(c.ok, c.payload));
    ASSERT_TRUE(parsed.has_value()) << c.payload;
    EXPECT_EQ(*parsed, c.expected) << c.payload;
  }
}

TEST(BridgeEnvelope, AnErrorTextWithBrokenUtf8StillMakesValidJson) {
  // The bytes 0xFF and 0xFE are invalid in UTF-8. Only a parseable envelope with a string error is
  // required, not the exact text.
  const std::string broken = std::string("bad \xFF\xFE byte");
  auto parsed = json::parse(bridge_reply_envelope(false, broken));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)["error"].is_string());
}

}  // namespace
}  // namespace tolmak::platform::desktop
