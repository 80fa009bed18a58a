// The gateway commands and the watchdog tick over an in-process state on
// ephemeral ports, against a scripted local runtime.
#include <gtest/gtest.h>

#include <string>

#include "gateway/gateway_commands.hpp"
#include "gateway/support/gateway_fixture.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::gateway {
namespace {

using testing::GatewayFixture;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::ScriptedHttpServer;
namespace text = gateway_text;

// Returns the error text of a failure and an empty string for a success, so one EXPECT_EQ can
// compare a result with an expected text.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// The reason phrase stays OK for every status, including 503; only the status number matters to
// the code under test.
std::string models_answer(std::string_view body, unsigned status = 200) {
  return http_response(status, "OK", {{"Content-Type", "application/json"}}, body);
}

class GatewayCommands : public GatewayFixture {
 protected:
  // Builds a state whose services return the fixture's paths, the fixture's key access and a fixed
  // inspection result. The gateway gets a fresh free port and the given upstream port. The default
  // inspection names the known model with a true flag, the case in which the external start below
  // succeeds.
  std::unique_ptr<GatewayRuntimeState> make_state(std::uint16_t upstream,
                                                  std::expected<KnownAssetsCheck, std::string> assets =
                                                      KnownAssetsCheck{"tolmak3.8-27b", true}) {
    GatewayServices services;
    services.resolve_paths = [paths = paths_] { return paths; };
    services.key_access = key_access();
    services.inspect_known_assets = [assets] { return assets; };
    services.port = testing::free_port();
    services.upstream_port = upstream;
    return std::make_unique<GatewayRuntimeState>(std::move(services));
  }

  // A scripted runtime answering with the fixture's model list, used as the upstream in most
  // tests.
  ScriptedHttpServer models_{answer_with(models_answer(testing::kModelsBody))};
};

// The status tag comes first, then fields in declaration order. A stopped status carries only host
// and port, while a running one adds the upstream, the model id and the two flags.
TEST_F(GatewayCommands, StatusIsWrittenTagFirstInDeclaredOrder) {
  EXPECT_EQ(serialize_gateway_status(stopped_gateway_status()), R"({"status":"stopped","host":"127.0.0.1","port":18082})");
  EXPECT_EQ(serialize_gateway_status(GatewayStatus{true, 18082, 18081, "tolmak3.8-27b", true}),
            R"({"status":"running","host":"127.0.0.1","port":18082,"upstream_host":"127.0.0.1","upstream_port":18081,"model_id":"tolmak3.8-27b","externally_managed_upstream":true,"authentication_required":true})");
}

// A non-200 answer means not ready. A parsed list without a string id equal, case included, to the
// known one means a mismatch. An unparsable or oversized body means unconfirmed. Entries that are
// not objects, or that have other ids, are skipped before the match.
TEST_F(GatewayCommands, TheModelCheckNamesWhatWentWrong) {
  struct Case {
    const char* name;
    std::string answer;
    std::string_view error;
  } cases[] = {
      {"not 200", models_answer("{}", 503), text::kModelServiceNotReady},
      {"capital B", models_answer(R"({"data":[{"id":"tolmak3.8-27B"}]})"), text::kModelIdMismatch},
      {"a number", models_answer(R"({"data":[{"id":7}]})"), text::kModelIdMismatch},
      {"no data", models_answer(R"({"models":[]})"), text::kModelIdMismatch},
      {"not json", models_answer("nope"), text::kModelUnconfirmed},
      {"70,000 bytes", models_answer(R"({"data":[],"pad":")" + std::string(70'000, 'x') + "\"}"), text::kModelUnconfirmed},
      {"found after others", models_answer(R"({"data":[1,{"id":"x"},{"id":"tolmak3.8-27b"}]})"), ""},
  };
  for (const Case& test : cases) {
    ScriptedHttpServer upstream{answer_with(test.answer)};
    auto checked = check_local_model_id(upstream.port());
    if (test.error.empty()) {
      EXPECT_EQ(checked, std::string(kKnownModelId)) << test.name;
    } else {
      EXPECT_EQ(error_of(checked), test.error) << test.name;
    }
  }
  // Nothing listens on a fresh free port, so the refused connection is reported like a non-200
  // answer.
  EXPECT_EQ(error_of(check_local_model_id(testing::free_port())), text::kModelServiceNotReady);
}

TEST_F(GatewayCommands, ProtectedStartNeedsTheModelAndAUsableKey) {
  auto state = make_state(models_.port());
  // Passing true fails on the machine check even before any key exists, so that check comes before
  // the key check.
  EXPECT_EQ(error_of(start_authenticated_local_gateway(*state, true)), text::kIncompatibleMachine);
  EXPECT_EQ(error_of(start_authenticated_local_gateway(*state, false)), text::kNoUsableKey);
  add_key("vzk_disabled", false);
  add_key("vzk_revoked", true, true);
  EXPECT_EQ(error_of(start_authenticated_local_gateway(*state, false)), text::kNoUsableKey);
  EXPECT_TRUE(ensure_protected_gateway(*state).has_value());  // no key: nothing changes
  EXPECT_EQ(external_gateway_status(*state)->running, false);

  add_key("vzk_usable");
  auto started = start_authenticated_local_gateway(*state, false);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->running && started->authentication_required);
  // The raw pointer identifies the running gateway, so the repeated start can be shown not to
  // replace it.
  RunningGateway* first = state->running.lock().value()->get();
  // Again: the running one is reported, not replaced.
  EXPECT_TRUE(start_authenticated_local_gateway(*state, false)->authentication_required);
  EXPECT_EQ(state->running.lock().value()->get(), first);

  // The runtime goes away: the command says so, the gateway stays.
  auto gone = make_state(testing::free_port());
  EXPECT_EQ(error_of(start_authenticated_local_gateway(*gone, false)), text::kModelServiceNotReady);

  // Settings that cannot be read.
  config::testing::write_file(paths_.settings_file, "{");
  EXPECT_EQ(error_of(start_authenticated_local_gateway(*state, false)), text::kKeysUnreadable);
  // The failed start leaves the already running protected gateway in place and still reported.
  EXPECT_TRUE(external_gateway_status(*state)->authentication_required);
}

// ensure_protected_gateway acts as the watchdog tick. With no usable key it changes nothing. Once
// a key exists it replaces an unprotected gateway, keeps a protected one, and starts one again
// after an explicit stop.
TEST_F(GatewayCommands, TheWatchdogReplacesAnUnprotectedGatewayAndRestartsAfterStop) {
  auto state = make_state(models_.port());
  auto external = start_external_gateway(*state, false);
  ASSERT_TRUE(external.has_value()) << external.error();
  EXPECT_FALSE(external->authentication_required);
  // Without a usable key the unprotected gateway stays.
  EXPECT_TRUE(ensure_protected_gateway(*state).has_value());
  EXPECT_FALSE(external_gateway_status(*state)->authentication_required);

  add_key("vzk_usable");
  EXPECT_TRUE(ensure_protected_gateway(*state).has_value());
  EXPECT_TRUE(external_gateway_status(*state)->authentication_required);
  // An external start now reports the protected gateway and starts nothing.
  EXPECT_TRUE(start_external_gateway(*state, false)->authentication_required);
  // A later tick keeps the protected gateway as it is.
  RunningGateway* kept = state->running.lock().value()->get();
  EXPECT_TRUE(ensure_protected_gateway(*state).has_value());
  EXPECT_EQ(state->running.lock().value()->get(), kept);

  // Stopping returns the same serialized form as stopped_gateway_status.
  EXPECT_EQ(serialize_gateway_status(*stop_external_gateway(*state)), R"({"status":"stopped","host":"127.0.0.1","port":18082})");
  EXPECT_FALSE(external_gateway_status(*state)->running);
  EXPECT_TRUE(ensure_protected_gateway(*state).has_value());
  EXPECT_TRUE(external_gateway_status(*state)->authentication_required);
}

// Liveness is read from the running gateway's shared flags. A false listener flag, or a worker
// count of zero, makes the status report not running and lets both the tick and a start put a new
// protected gateway in place.
TEST_F(GatewayCommands, AGatewayThatNoLongerServesReportsStoppedAndIsReplaced) {
  add_key("vzk_usable");
  auto state = make_state(models_.port());
  ASSERT_TRUE(start_authenticated_local_gateway(*state, false).has_value());
  // Its listener ended by itself (a failed receive): nothing answers any more.
  state->running.lock().value()->get()->liveness->listener_running = false;
  EXPECT_FALSE(external_gateway_status(*state)->running);
  EXPECT_TRUE(ensure_protected_gateway(*state).has_value());
  EXPECT_TRUE(external_gateway_status(*state)->authentication_required);
  // The same when every worker has ended.
  state->running.lock().value()->get()->liveness->workers_running = 0;
  EXPECT_FALSE(external_gateway_status(*state)->running);
  EXPECT_TRUE(start_authenticated_local_gateway(*state, false)->running);
  // The replacement passes gateway_serving, so it has fresh liveness flags rather than the cleared
  // ones.
  EXPECT_TRUE(gateway_serving(*state->running.lock().value()->get()));
}

// A failed inspection, a false flag and a blank model id each refuse the external start with their
// own text. For each of these, passing true gives the incompatible-machine text instead.
TEST_F(GatewayCommands, ExternalStartFollowsTheInspection) {
  struct Case {
    std::expected<KnownAssetsCheck, std::string> assets;
    std::string_view error;
  } cases[] = {
      {std::unexpected(std::string("no runtime")), text::kAssetsUninspectable},
      {KnownAssetsCheck{"tolmak3.8-27b", false}, text::kAssetsMismatch},
      {KnownAssetsCheck{"  ", true}, text::kExternalConfigUnsafe},
  };
  for (const Case& test : cases) {
    auto state = make_state(models_.port(), test.assets);
    EXPECT_EQ(error_of(start_external_gateway(*state, false)), test.error);
    EXPECT_EQ(error_of(start_external_gateway(*state, true)), text::kIncompatibleMachine);
  }
  // Default services have no inspection function, which is answered like a failed inspection.
  GatewayServices none;
  GatewayRuntimeState without_inspection(std::move(none));
  EXPECT_EQ(error_of(start_external_gateway(without_inspection, false)), text::kAssetsUninspectable);
}

// A port held by another server gives a port-busy text that differs between the protected and
// external start; the tick uses the protected one.
TEST_F(GatewayCommands, APortInUseAndABrokenStateHaveTheirTexts) {
  add_key("vzk_usable");
  auto state = make_state(models_.port());
  ScriptedHttpServer squatter{answer_with("")};
  GatewayServices services;
  services.resolve_paths = [paths = paths_] { return paths; };
  services.key_access = key_access();
  services.inspect_known_assets = [] { return std::expected<KnownAssetsCheck, std::string>(KnownAssetsCheck{"m", true}); };
  services.port = squatter.port();
  services.upstream_port = models_.port();
  GatewayRuntimeState busy(std::move(services));
  EXPECT_EQ(error_of(start_authenticated_local_gateway(busy, false)), text::kProtectedPortBusy);
  EXPECT_EQ(error_of(start_external_gateway(busy, false)), text::kExternalPortBusy);
  EXPECT_EQ(error_of(ensure_protected_gateway(busy)), text::kProtectedPortBusy);

  // Marks the shared running slot broken. From then on every command and the tick answer
  // kStateUnreadable instead of acting.
  state->running.lock().value().mark_broken();
  for (auto result : {start_authenticated_local_gateway(*state, false), start_external_gateway(*state, false),
                      stop_external_gateway(*state), external_gateway_status(*state)}) {
    EXPECT_EQ(error_of(result), text::kStateUnreadable);
  }
  EXPECT_EQ(error_of(ensure_protected_gateway(*state)), text::kStateUnreadable);
}

}  // namespace
}  // namespace tolmak::gateway
