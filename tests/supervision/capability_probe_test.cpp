/*
 * These tests cover probe_runtime_capabilities. The plan's executable is a copy of a fake server
 * whose behaviour comes from a JSON scenario named by an environment variable. The probe runs the
 * executable with a version query and then a help query, and it fails with RuntimeProbeFailed and
 * a fixed text when either query fails or the help lacks an option the plan uses. probe_with
 * splices a start-log path into each scenario, and starts() counts the lines of that log to see
 * how many times the fake ran. check_port_free is tested against a held port and a port left in
 * TIME_WAIT.
 */
#include "supervision/capability_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"
#include "support/scripted_http_server.hpp"
#include "supervision/support/fake_server_process.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

class CapabilityProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "rt");
    plan.executable_path = dir.path() / "rt" / "llama-server.exe";
    // The plan uses GPU layers, fit, jinja, flash attention, metrics and a Q4_0 KV cache, so the
    // help must list every matching option for the probe to pass.
    std::filesystem::copy_file(testing::fake_server_program(), plan.executable_path);
    plan.gpu_layers = 999;
    plan.uses_fit = plan.uses_jinja = plan.uses_flash_attention = plan.uses_metrics = true;
    plan.cache_type_k = plan.cache_type_v = KvCacheType::Q4_0;
  }

  std::expected<void, ManagedRuntimeError> probe_with(const std::string& scenario,
                                                      std::chrono::milliseconds limit = kCapabilityProbeTimeout) {
    const auto file = dir.path() / "scenario.json";
    std::string with_log = scenario;
    // Inserts "startLog":"<path>" right after the opening brace. A comma follows only when the
    // scenario has other keys, so "{}" becomes a one-key object and every other scenario stays
    // valid JSON.
    with_log.insert(1, "\"startLog\":\"" + (dir.path() / "starts.log").string() + "\"" + (scenario == "{}" ? "" : ","));
    testing::write_scenario(file, with_log);
    env.set("TOLMAK_FAKE_LLAMA_SCENARIO", file.string());
    return probe_runtime_capabilities(plan, limit);
  }

  // A missing log reads as zero starts.
  std::size_t starts() {
    std::ifstream in(dir.path() / "starts.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  LaunchPlan plan;
};

// A failed version query stops the probe before help runs, so that case counts one start. Help
// printed only on standard error, or only in upper case, counts as a missing option, and omitting
// "--fit [on|off]" still passes.
TEST_F(CapabilityProbe, RunsVersionThenHelp) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string error;  // empty: passes
    std::size_t runs;
  };
  const Case cases[] = {
      {"obliging runtime", "{}", "", 2},
      {"--fit only inside --fit-ctx", R"({"helpOmit":["--fit [on|off]"]})", "", 2},
      {"version fails", R"({"versionExit":1})", std::string(kVersionFailedText), 1},
      {"help fails", R"({"helpExit":2})", std::string(kHelpFailedText), 2},
      {"help on standard error", R"({"helpOnStderr":true})", std::string(kOptionMissingText), 2},
      {"upper case help", R"({"helpUpperCase":true})", std::string(kOptionMissingText), 2},
      {"no --metrics", R"({"helpOmit":["--metrics"]})", std::string(kOptionMissingText), 2},
  };
  for (const Case& c : cases) {
    // The log is removed between cases so that each case counts only its own starts.
    std::filesystem::remove(dir.path() / "starts.log");
    auto probed = probe_with(c.scenario);
    if (c.error.empty()) {
      EXPECT_TRUE(probed) << c.name << ": " << probed.error().text;
    } else {
      ASSERT_FALSE(probed) << c.name;
      EXPECT_EQ(probed.error().kind, K::RuntimeProbeFailed) << c.name;
      EXPECT_EQ(probed.error().text, c.error) << c.name;
    }
    EXPECT_EQ(starts(), c.runs) << c.name;
  }
}

TEST_F(CapabilityProbe, OnlyPlannedOptionsAreRequired) {
  // With no GPU layers, no metrics and an F16 cache, those options are not required, so omitting
  // them and --no-webui passes; once disables_webui is set, --no-webui is required.
  plan.gpu_layers = 0;
  plan.uses_metrics = false;
  plan.cache_type_k = plan.cache_type_v = KvCacheType::F16;
  EXPECT_TRUE(probe_with(R"({"helpOmit":["--gpu-layers","--metrics","--cache-type-k","--cache-type-v","--no-webui"]})"));
  plan.disables_webui = true;
  EXPECT_FALSE(probe_with(R"({"helpOmit":["--no-webui"]})"));
}

TEST_F(CapabilityProbe, AHangingRuntimeIsBounded) {
  const auto started = std::chrono::steady_clock::now();
  // The fake never answers --help, and the 500 ms limit must end the probe with an error well
  // inside five seconds.
  auto probed = probe_with(R"({"hangQueries":["--help"]})", std::chrono::milliseconds(500));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, K::RuntimeProbeFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(CapabilityProbe, MissingExecutable) {
  plan.executable_path = dir.path() / "none" / "llama-server.exe";
  EXPECT_EQ(probe_runtime_capabilities(plan).error().kind, K::RuntimeProbeFailed);
}

int listen_on(std::uint16_t port) {
  // Returns -1 if bind or listen fails; SO_REUSEADDR lets the bind succeed on the port the test
  // just checked.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PortFree, HeldFreeAndTimeWait) {
  const std::uint16_t port = tolmak::testing::ScriptedHttpServer::unused_port();
  EXPECT_TRUE(check_port_free(port));
  const int again = listen_on(port);  // the test released the port
  ASSERT_GE(again, 0);
  auto held = check_port_free(port);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, K::PortOccupied);
  // The error is expected to carry 0 as its value here.
  EXPECT_EQ(held.error().value, 0u);

  // Leave a connection in TIME_WAIT on the port: the side that closes first keeps it.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The accepted server-side end closes first, so the TIME_WAIT state belongs to the tested port
  // and not to the client's ephemeral port.
  const int accepted = ::accept(again, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  char byte;
  (void)::read(client, &byte, 1);
  ::close(client);
  ::close(again);
  // A port whose only remaining connection is in TIME_WAIT is expected to count as free.
  EXPECT_TRUE(check_port_free(port));
}

}  // namespace
}  // namespace tolmak::supervision
