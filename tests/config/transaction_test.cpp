#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/commands.hpp"
#include "config/settings_store.hpp"
#include "config/support/config_fixture.hpp"
#include "config/transaction.hpp"
#include "config/transaction_mutex.hpp"

namespace tolmak::config {
namespace {

using namespace std::chrono_literals;
using testing::make_connection;

constexpr int kThreads = 3;
constexpr int kRounds = 8;

// A forked child that runs `body` and leaves with its result, never returning into gtest.
template <typename Body>
pid_t fork_child(Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Several threads of one process, each adding its own connections one
// read-modify-save at a time through the command. Returns the failures.
int add_connections(const ConfigurationServices& services, const std::string& tag) {
  ConfigurationRuntimeState state;
  const MachineCompatibilityState compatible{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = tag + "-t" + std::to_string(t) + "-" + std::to_string(i);
        if (!save_local_connection(state, compatible, services, make_connection(id))) ++failures;
      }
    });
  }
  // The gateway's way: its own lock (here none) and the mutex, then read, change, save.
  for (int i = 0; i < kRounds; ++i) {
    auto mutex = acquire_configuration_transaction_mutex(services.transaction_mutex);
    auto paths = services.resolve_paths();
    auto configuration = read_configuration(*paths);
    if (!mutex || !configuration) {
      ++failures;
      continue;
    }
    configuration->connections.push_back(make_connection(tag + "-direct-" + std::to_string(i)));
    if (!save_configuration(*paths, *configuration)) ++failures;
  }
  for (auto& t : threads) t.join();
  return failures.load();
}

class TransactionTest : public ::testing::Test {
 protected:
  TransactionTest()
      : services_(testing::make_test_services(dir_.path() / "TolmakLocalGateway",
                                              std::make_shared<testing::FakeKeyStore>(),
                                              std::make_shared<testing::ScriptedRandom>(),
                                              std::make_shared<testing::RecordingClipboard>())) {}

  testing::TempDir dir_;
  ConfigurationServices services_;
};

TEST_F(TransactionTest, ProcessesAndThreadsLoseNoUpdate) {
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(fork_child([&, p] { return add_connections(services_, "p" + std::to_string(p)); }));
  }
  EXPECT_EQ(add_connections(services_, "parent"), 0);
  for (pid_t child : children) EXPECT_EQ(wait_exit_code(child), 0);

  auto configuration = read_configuration(*services_.resolve_paths());
  ASSERT_TRUE(configuration);
  std::set<std::string> ids;
  for (const auto& c : configuration->connections) ids.insert(c.id);
  EXPECT_EQ(configuration->connections.size(), 3u * (kThreads + 1) * kRounds);
  EXPECT_EQ(ids.size(), configuration->connections.size());
}

// The transaction's save writes the configuration it was given: begin()
// read and checked the file under the same locks, so it is not read again.
TEST_F(TransactionTest, SaveWritesWhatItWasGivenWithoutReadingTheFileAgain) {
  ConfigurationRuntimeState state;
  const ConfigurationPaths paths = *services_.resolve_paths();
  ASSERT_TRUE(save_configuration(paths, LocalConfiguration{}));
  auto tx = ConfigurationTransaction::begin(state, services_);
  ASSERT_TRUE(tx);
  // A second read of the file would refuse this and lose the change.
  testing::write_file(paths.settings_file, "not a settings file");
  tx->configuration().connections.push_back(make_connection("c1"));
  EXPECT_TRUE(tx->save());
  tx->end();
  auto saved = read_configuration(paths);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->connections.size(), 1u);
}

TEST_F(TransactionTest, ThreadsOfOneProcessExcludeEachOther) {
  auto held = acquire_configuration_transaction_mutex(services_.transaction_mutex);
  ASSERT_TRUE(held);
  std::thread other([&] {
    EXPECT_FALSE(acquire_configuration_transaction_mutex({services_.transaction_mutex.name, 100ms}));
  });
  other.join();
  held->release();
  EXPECT_TRUE(acquire_configuration_transaction_mutex({services_.transaction_mutex.name, 0ms}));
}

// A child takes the mutex, reports through the pipe, then runs `then`.
template <typename Then>
pid_t holder(const std::string& name, int report_fd, Then&& then) {
  return fork_child([&] {
    auto lock = acquire_configuration_transaction_mutex({name, 1000ms});
    const char byte = lock ? 'y' : 'n';
    if (::write(report_fd, &byte, 1) != 1) return 2;
    then();
    return 0;
  });
}

TEST_F(TransactionTest, HolderPastTenSecondsMakesTheCommandFail) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The holder keeps the mutex well past the 10 s wait, so a loaded machine
  // cannot turn a timeout into a late success.
  const pid_t child = holder(services_.transaction_mutex.name, fds[1], [] { std::this_thread::sleep_for(12000ms); });
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  ConfigurationRuntimeState state;
  const auto start = std::chrono::steady_clock::now();
  auto result = get_local_configuration(state, MachineCompatibilityState{false}, services_);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法安全读取或保存本地配置。");
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 11500ms);

  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_TRUE(get_local_configuration(state, MachineCompatibilityState{false}, services_));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(TransactionTest, KilledHolderReleasesTheMutex) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = holder(services_.transaction_mutex.name, fds[1], [] { ::pause(); });
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_FALSE(acquire_configuration_transaction_mutex({services_.transaction_mutex.name, 50ms}));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(wait_exit_code(child), 128 + SIGKILL);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(acquire_configuration_transaction_mutex({services_.transaction_mutex.name, 2000ms}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tolmak::config
