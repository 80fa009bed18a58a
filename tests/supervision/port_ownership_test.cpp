#include "supervision/port_ownership.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"
#include "support/scripted_http_server.hpp"
#include "supervision/support/fake_server_process.hpp"
#include "supervision/support/launch_fixtures.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;
using Class = PortOwnerClass::Kind;
using Check = ManagedServerCheck::Kind;
using testing::ServerProcess;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeChild final : public RuntimeChild {
 public:
  FakeChild(std::uint32_t pid, std::optional<int> exit_code) : pid_(pid), exit_code_(exit_code) {}
  std::uint32_t pid() const override { return pid_; }
  std::expected<std::optional<int>, int> poll_exit() override { return exit_code_; }

 private:
  std::uint32_t pid_;
  std::optional<int> exit_code_;
};

// A runtime layout (the stand-in copied in as llama-server.exe, a model) and
// the plan of the product's own launch on an unused port.
class Ownership : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "rt");
    std::filesystem::copy_file(testing::fake_server_program(), exe());
    std::ofstream(model()) << "GGUF";
    port = tolmak::testing::ScriptedHttpServer::unused_port();
    plan = *plan_launch(testing::product_request(exe(), model(), port));
    env.set("TOLMAK_FAKE_LLAMA_SCENARIO", std::nullopt);
  }

  std::filesystem::path exe() const { return dir.path() / "rt" / "llama-server.exe"; }
  std::filesystem::path model() const { return dir.path() / "m.gguf"; }

  ManagedServerState state_with_record(std::uint32_t pid) {
    ManagedServerState state;
    state.record_path = dir.path() / "config" / "managed-runtime.v1.json";
    state.audit_path = dir.path() / "config" / "managed-runtime.v1.audit.log";
    auto identity = validate_process_identity(pid, std::filesystem::canonical(exe()),
                                              std::filesystem::canonical(model()), {"127.0.0.1", port});
    state.record = new_managed_server_record(*identity);
    EXPECT_TRUE(write_managed_server_record(state.record_path, *state.record));
    return state;
  }

  std::unique_ptr<ServerProcess> start(std::vector<std::string> args, const std::string& scenario = "") {
    if (!scenario.empty()) {
      testing::write_scenario(dir.path() / "scenario.json", scenario);
      env.set("TOLMAK_FAKE_LLAMA_SCENARIO", (dir.path() / "scenario.json").string());
    }
    auto server = std::make_unique<ServerProcess>(exe(), args);
    EXPECT_TRUE(server->wait_listening(port));
    return server;
  }

  std::string audit_tail(const ManagedServerState& state) {
    const std::string audit = read_all(state.audit_path);
    const std::size_t last = audit.rfind('\n', audit.size() - 2);
    const std::string line = audit.substr(last == std::string::npos ? 0 : last + 1);
    return line.substr(line.find(' ') + 1);
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::uint16_t port = 0;
  LaunchPlan plan;
};

TEST_F(Ownership, ClassifiesTheListener) {
  ManagedServerState empty;
  auto free = classify_port_owner(empty, plan);
  ASSERT_TRUE(free) << kind_name(free.error().kind);
  EXPECT_EQ(free->kind, Class::Free);

  {  // Listening on every address, but not on 127.0.0.1 itself.
    std::vector<std::string> args = plan.argument_vector;
    args[3] = "0.0.0.0";
    auto any = start(args);
    EXPECT_EQ(classify_port_owner(empty, plan)->kind, Class::Free);
  }
  {
    auto same = start(plan.argument_vector);
    auto compatible = classify_port_owner(empty, plan);
    ASSERT_TRUE(compatible) << kind_name(compatible.error().kind);
    EXPECT_EQ(compatible->kind, Class::CompatibleExternal);
    EXPECT_EQ(compatible->identity.pid, static_cast<std::uint32_t>(same->pid()));
    EXPECT_EQ(compatible->identity.model_path, std::filesystem::canonical(model()));

    ManagedServerState recorded = state_with_record(static_cast<std::uint32_t>(same->pid()));
    EXPECT_EQ(classify_port_owner(recorded, plan)->kind, Class::OwnedByRecord);
  }
  {  // Another program on the port.
    ServerProcess other(testing::fake_server_program(), plan.argument_vector);
    ASSERT_TRUE(other.wait_listening(port));
    auto classified = classify_port_owner(empty, plan);
    ASSERT_TRUE(classified);
    EXPECT_EQ(classified->kind, Class::OtherProcess);
    EXPECT_EQ(classified->pid, static_cast<std::uint32_t>(other.pid()));
  }
  {  // The plan's files, but the model named twice: no model, so not ours.
    std::vector<std::string> args = plan.argument_vector;
    args.push_back("--model");
    args.push_back(model().string());
    auto twice = start(args);
    EXPECT_EQ(classify_port_owner(empty, plan)->kind, Class::OtherProcess);
  }
}

TEST_F(Ownership, ModelPathFromTheCommandLine) {
  const std::string m = model().string();
  const std::string canonical = std::filesystem::canonical(model()).string();
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"srv", "-m", m}, canonical},
      {{"srv", "--model", m, "--port", "1"}, canonical},
      {{"srv", "--model", m, "-m", m}, std::nullopt},
      {{"srv", "--Model", m}, std::nullopt},
      {{"srv", "--model"}, std::nullopt},
      {{"srv", "--model", "m.gguf"}, std::nullopt},
      {{"srv", "--model", dir.path().string()}, std::nullopt},
      {{"srv", "--model", m + ".missing"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = listener_model_path(c.argv);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected) << c.argv.back();
  }
}

TEST_F(Ownership, CheckFollowsTheRecordedServer) {
  auto server = start(plan.argument_vector, R"({"loadMs": 1500})");
  ManagedServerState state = state_with_record(static_cast<std::uint32_t>(server->pid()));
  auto loading = check_managed_server(state);
  ASSERT_TRUE(loading) << kind_name(loading.error().kind);
  EXPECT_EQ(loading->kind, Check::OwnedNotServing);

  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto healthy = check_managed_server(state);
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->kind, Check::OwnedAndHealthy);
  EXPECT_EQ(healthy->identity.pid, static_cast<std::uint32_t>(server->pid()));

  server->kill();
  auto dropped = check_managed_server(state);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->kind, Check::RecordDropped);
  EXPECT_FALSE(state.record);
  EXPECT_FALSE(std::filesystem::exists(state.record_path));
  EXPECT_EQ(audit_tail(state), "managed server ownership triple is no longer present\n");
  EXPECT_EQ(check_managed_server(state)->kind, Check::NoRecord);
}

TEST_F(Ownership, CheckWatchesTheLaunchedChild) {
  {  // Still loading, not listening yet: nothing is forgotten.
    ManagedServerState state = state_with_record(4242);
    state.child = std::make_unique<FakeChild>(4242, std::nullopt);
    EXPECT_EQ(check_managed_server(state)->kind, Check::OwnedNotServing);
    EXPECT_TRUE(std::filesystem::exists(state.record_path));
    std::filesystem::remove(state.record_path);
  }
  {
    ManagedServerState state = state_with_record(4242);
    state.child = std::make_unique<FakeChild>(4242, static_cast<int>(0xC0000005u));
    state.job = std::make_unique<RuntimeJob>();
    auto dropped = check_managed_server(state);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->kind, Check::RecordDropped);
    EXPECT_FALSE(state.child);
    EXPECT_FALSE(state.job);
    EXPECT_EQ(audit_tail(state), "product-owned server exited unexpectedly (exit code -1073741819)\n");
  }
  {
    ManagedServerState state;
    state.child = std::make_unique<FakeChild>(4242, 1);
    EXPECT_EQ(check_managed_server(state).error().kind, K::RecordMissing);
    EXPECT_FALSE(state.child);
  }
}

}  // namespace
}  // namespace tolmak::supervision
