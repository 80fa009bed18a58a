/*
 * Exercises dispatch_command and invoke_handler against TestCommandContext fixtures; passing true
 * gives a context whose machine_compatibility answer is incompatible. The tests cover the fixed
 * name list and its exact spelling, the refusal of guarded commands, argument-error texts, a
 * missing managed state, and the exact bytes of inline answers. Every dispatch goes through the
 * helper call, which parses its arguments as JSON first.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "shell/support/command_context_fixture.hpp"

namespace tolmak::shell {
namespace {

// Copied into a std::string so it compares directly with reply payloads.
const std::string kRefusal(kIncompatibleMachineText);

// Arguments default to an empty object. Unknown names are passed to dispatch_command as well,
// which answers them with a reply that is not ok.
CommandReply call(CommandContext& c, std::string_view name, std::string_view args = "{}") {
  auto parsed = json::parse(args);
  EXPECT_TRUE(parsed) << args;
  return dispatch_command(c, name, *parsed);
}

TEST(Dispatcher, KnowsExactlyTheTwentyNineNames) {
  // The names as the web interface and the bridge spell them.
  const std::vector<std::string_view> expected = {
      "setup_start", "setup_resume", "setup_retry", "setup_pause", "setup_status", "machine_compatibility",
      "detect_hardware", "application_metadata", "inspect_local_assets", "inspect_known_local_assets",
      "calculate_local_gguf_sha256", "calculate_known_local_model_sha256", "local_runtime_status",
      "inspect_known_external_service", "preview_known_external_launch_plan", "run_existing_local_acceptance",
      "start_external_gateway", "start_authenticated_local_gateway", "stop_external_gateway",
      "external_gateway_status", "get_local_configuration", "save_local_connection", "remove_local_connection",
      "test_local_connection", "generate_local_api_key", "set_local_api_key_enabled", "revoke_local_api_key",
      "delete_local_api_key", "copy_local_api_key_bundle"};
  // Order matters: command_names must list exactly these names in this sequence.
  EXPECT_EQ(command_names(), expected);
  testing::TestCommandContext fixture;
  CommandContext& c = fixture.context;
  // The acceptance run would talk to the fixed runtime port; on an
  // incompatible machine it is recognised and refused without a request.
  testing::TestCommandContext refused_fixture(true);
  CommandContext& refused = refused_fixture.context;
  // invoke_handler returns true only when the name has a handler; the reply it fills is not
  // examined here.
  for (std::string_view name : expected) {
    CommandReply r;
    EXPECT_TRUE(invoke_handler(name == "run_existing_local_acceptance" ? refused : c, name, json::Value::object(), r))
        << name;
  }
  // Matching is exact: a case change, a leading or trailing space, or the empty name is unknown.
  // The reply text embeds the name as given, so the empty name gives "Command  not found".
  for (const std::string bad : {"Setup_status", "setup_status ", " setup_status", "SETUP_STATUS", ""}) {
    CommandReply r;
    EXPECT_FALSE(invoke_handler(c, bad, json::Value::object(), r)) << bad;
    auto reply = call(c, bad);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "Command " + bad + " not found");
  }
}

TEST(Dispatcher, GuardedCommandsRefuseOnAnIncompatibleMachine) {
  testing::TestCommandContext fixture(true);
  CommandContext& c = fixture.context;
  // Each guarded command gets well-formed arguments, since argument errors are reported ahead of
  // the body; the reply must therefore be the refusal itself.
  const std::pair<const char*, const char*> guarded[] = {
      {"setup_start", "{}"},
      {"setup_resume", "{}"},
      {"setup_retry", "{}"},
      {"run_existing_local_acceptance", "{}"},
      {"start_external_gateway", "{}"},
      {"start_authenticated_local_gateway", "{}"},
      {"get_local_configuration", "{}"},
      {"save_local_connection",
       R"({"connection":{"id":"c","name":"n","compatibilityAddress":"a","protocol":"anthropic_messages",
           "preset":"custom","primaryModel":"p","normalModel":"m","fastModel":"f","subagentModel":"s","enabled":true}})"},
      {"remove_local_connection", R"({"id":"c"})"},
      {"test_local_connection", R"({"id":"c"})"},
      {"generate_local_api_key", R"({"label":"x"})"},
      {"set_local_api_key_enabled", R"({"id":"k","enabled":true})"},
      {"revoke_local_api_key", R"({"id":"k"})"},
      {"delete_local_api_key", R"({"id":"k"})"},
      {"copy_local_api_key_bundle", R"({"id":"k"})"},
  };
  for (const auto& [name, args] : guarded) {
    auto r = call(c, name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.payload, kRefusal) << name;
  }
  // The setup state was not touched, and unguarded commands still answer.
  auto status = call(c, "setup_status");
  ASSERT_TRUE(status.ok);
  // The stage is still idle, so none of the refused setup commands changed the setup state.
  EXPECT_NE(status.payload.find("\"stage\":\"idle\""), std::string::npos);
  EXPECT_TRUE(call(c, "setup_pause").ok);
  EXPECT_EQ(call(c, "machine_compatibility").payload, R"({"state":"incompatible"})");
  EXPECT_TRUE(call(c, "application_metadata").ok);
  EXPECT_TRUE(call(c, "detect_hardware").ok);
}

TEST(Dispatcher, ArgumentErrorsComeBeforeTheBody) {
  testing::TestCommandContext fixture;
  CommandContext& c = fixture.context;
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Two message shapes. An absent key gives "missing required key", while a key of the wrong type
  // or shape gives "invalid args" with the decoder's detail. For set_local_api_key_enabled, each
  // key is reported when it alone is missing.
  const Case cases[] = {
      {"set_local_api_key_enabled", R"({"id":"k"})", "command set_local_api_key_enabled missing required key enabled"},
      {"set_local_api_key_enabled", R"({"enabled":true})", "command set_local_api_key_enabled missing required key id"},
      {"remove_local_connection", R"({"id":5})",
       "invalid args `id` for command `remove_local_connection`: invalid type: integer `5`, expected a string"},
      {"save_local_connection", R"({"connection":{}})",
       "invalid args `connection` for command `save_local_connection`: missing field `id`"},
      {"save_local_connection", "{}", "command save_local_connection missing required key connection"},
      {"generate_local_api_key", R"({"label":null})",
       "invalid args `label` for command `generate_local_api_key`: invalid type: null, expected a string"},
      {"inspect_local_assets", R"({"paths":[]})",
       "invalid args `paths` for command `inspect_local_assets`: invalid length 0, expected struct LocalAssetPaths with 2 elements"},
      {"calculate_local_gguf_sha256", "{}", "command calculate_local_gguf_sha256 missing required key path"},
  };
  for (const auto& k : cases) {
    auto r = call(c, k.name, k.args);
    EXPECT_FALSE(r.ok) << k.name;
    EXPECT_EQ(r.payload, k.error) << k.name;
  }
}

TEST(Dispatcher, MissingStateNamesTheKeyAndCommand) {
  testing::TestCommandContext fixture;
  CommandContext& c = fixture.context;
  // With the setup state removed, the command fails instead of answering; the message names the
  // field `state`, not the member setup.
  c.states.setup.reset();
  auto r = call(c, "setup_status");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "state not managed for field `state` on command `setup_status`");
}

TEST(Dispatcher, InlineCommandsAnswerExactBytes) {
  testing::TestCommandContext fixture;
  CommandContext& c = fixture.context;
  // An extra argument key is ignored, and the metadata text is compared whole, including key
  // order.
  auto metadata = call(c, "application_metadata", R"({"ignored":1})");
  ASSERT_TRUE(metadata.ok);
  EXPECT_EQ(metadata.payload,
            "{\"productName\":\"朔禾本地模型中台\",\"identifier\":\"com.local.tolmak.gateway\","
            "\"defaultHost\":\"127.0.0.1\",\"defaultPort\":18081,\"dataDirectoryName\":\"TolmakLocalGateway\"}");
  EXPECT_EQ(call(c, "machine_compatibility").payload, R"({"state":"compatible"})");
  // The initial report is idle with zero progress; bytesPerSecond is written as 0.0 while the byte
  // counts are integers.
  EXPECT_EQ(call(c, "setup_status").payload,
            "{\"stage\":\"idle\",\"artifactLabel\":null,\"completedBytes\":0,\"totalBytes\":0,"
            "\"bytesPerSecond\":0.0,\"estimatedSecondsRemaining\":null,\"errorCode\":null,"
            "\"message\":\"等待准备本地模型\",\"canPause\":false,\"canResume\":false,\"canRetry\":false}");
  // Pausing while nothing downloads changes nothing.
  EXPECT_EQ(call(c, "setup_pause").payload, call(c, "setup_status").payload);
  // The pause request counter stays at zero when there is no download to pause.
  EXPECT_EQ(c.states.setup->pause_requested.load(), 0);
}

}  // namespace
}  // namespace tolmak::shell
