/*
 * Tests the acceptance command against a scripted local HTTP server. An incompatible machine is
 * refused before any connection is made. A compatible one runs all five checks and stops sending
 * once the health check fails.
 */
#include "shell/acceptance_command.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/scripted_http_server.hpp"

namespace tolmak::shell {
namespace {

using namespace std::chrono_literals;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::ScriptedHttpServer;

TEST(AcceptanceCommandTest, IncompatibleMachineSendsNothing) {
  ScriptedHttpServer server(answer_with(http_response(200, "OK", {}, "{}")));
  // The options are a 5-second timeout and the scripted server's port.
  auto report = run_existing_local_acceptance(MachineCompatibilityState{true}, {5s, server.port()});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), kIncompatibleMachineText);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(AcceptanceCommandTest, CompatibleMachineRunsTheChecks) {
  // /health answers 503: both discovery requests are sent, nothing more.
  ScriptedHttpServer server(answer_with(http_response(503, "Service Unavailable", {}, "{}")));
  auto report = run_existing_local_acceptance(MachineCompatibilityState{false}, {5s, server.port()});
  ASSERT_TRUE(report.has_value());
  // All five checks are reported even when the first fails. Only the first records an error on
  // /health, and only two requests reach the server.
  ASSERT_EQ(report->checks.size(), 5u);
  ASSERT_TRUE(report->checks[0].error.has_value());
  EXPECT_EQ(report->checks[0].error->path, "/health");
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace tolmak::shell
