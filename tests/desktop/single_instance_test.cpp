#include "platform/desktop/single_instance.hpp"

#include "platform/desktop/desktop_shell.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace tolmak::platform::desktop {
namespace {

namespace fs = std::filesystem;

// A private XDG_RUNTIME_DIR per test, so the lock folder is ours alone.
class SingleInstance : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tlk-si-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    const char* previous = ::getenv("XDG_RUNTIME_DIR");
    if (previous != nullptr) previous_ = previous;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(runtime_);
  }

  fs::path lock_folder() const { return runtime_ / "com.local.tolmak.gateway"; }

  // Runs `work` on a thread while this thread serves the main loop, as the
  // running instance's main thread would.
  template <typename Work>
  void while_serving(Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    worker.join();
  }

  fs::path runtime_;
  std::optional<std::string> previous_;
};

SingleInstanceGuard take_first() {
  auto first = acquire_single_instance_guard();
  EXPECT_TRUE(first.has_value()) << (first ? "" : first.error());
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard>(*first));
  return std::move(std::get<SingleInstanceGuard>(*first));
}

// The first start takes the guard; a second start, while the first serves
// its main loop, activates it exactly once and is told it already runs.
void expect_second_start_activates_first(SingleInstance& fixture) {
  SingleInstanceGuard guard = take_first();
  int activations = 0;
  guard.listen([&] { ++activations; });
  std::optional<SingleInstanceResult> second;
  fixture.while_serving([&] {
    auto result = acquire_single_instance_guard(std::chrono::seconds(3));
    ASSERT_TRUE(result.has_value()) << result.error();
    second.emplace(std::move(*result));
  });
  ASSERT_TRUE(second && std::holds_alternative<AlreadyRunning>(*second));
  EXPECT_TRUE(std::get<AlreadyRunning>(*second).activated);
  EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstance, ASecondStartActivatesTheFirstAndLeaves) { expect_second_start_activates_first(*this); }

TEST_F(SingleInstance, AHolderThatDoesNotAnswerStillMeansAlreadyRunning) {
  // The lock is held, but nobody listens yet (a first instance still starting).
  auto held = acquire_named_lock(kSingleInstanceLockName, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto result = acquire_single_instance_guard(std::chrono::milliseconds(300));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(*result));
  EXPECT_FALSE(std::get<AlreadyRunning>(*result).activated);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SingleInstance, AHolderThatAcceptsNothingCannotKeepASecondStartWaiting) {
  // The lock is held and the socket listens, but its backlog is full (a
  // holder still probing the machine, with other starts queued before us).
  auto held = acquire_named_lock(kSingleInstanceLockName, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (lock_folder() / "activate.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
  }
  ASSERT_EQ(errno, EAGAIN) << "the backlog never filled";

  std::atomic<bool> done{false};
  std::optional<std::expected<SingleInstanceResult, std::string>> result;
  const auto start = std::chrono::steady_clock::now();
  std::thread second([&] {
    result.emplace(acquire_single_instance_guard(std::chrono::milliseconds(300)));
    done = true;
  });
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(listener);  // releases a start stuck in connect
  second.join();
  for (int fd : queued) ::close(fd);
  EXPECT_LT(waited, std::chrono::seconds(2));
  ASSERT_TRUE(result.has_value() && result->has_value());
  ASSERT_TRUE(std::holds_alternative<AlreadyRunning>(**result));
  EXPECT_FALSE(std::get<AlreadyRunning>(**result).activated);
}

TEST_F(SingleInstance, OnlyTheExactRequestActivates) {
  SingleInstanceGuard guard = take_first();
  int activations = 0;
  guard.listen([&] { ++activations; });
  while_serving([&] {
    for (std::string_view request : {"hello\n", "show-main-window", "SHOW-MAIN-WINDOW\n"}) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (lock_folder() / "activate.sock").string();
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      ::shutdown(fd, SHUT_WR);
      char answer[8];
      EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 0) << request;  // closed without "ok"
      ::close(fd);
    }
  });
  EXPECT_EQ(activations, 0);
}

TEST_F(SingleInstance, ANewInstanceTakesOverAfterTheHolderIsGone) {
  { SingleInstanceGuard gone = take_first(); }  // leaves its socket file behind, as a crash would
  ASSERT_TRUE(fs::exists(lock_folder() / "activate.sock"));
  SingleInstanceGuard guard = take_first();
  int activations = 0;
  guard.listen([&] { ++activations; });
  while_serving([&] { (void)acquire_single_instance_guard(std::chrono::seconds(3)); });
  EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstance, LockAndSocketAreCloseOnExec) {
  SingleInstanceGuard guard = take_first();
  const fs::path lock_file = lock_folder() / "single-instance.lock";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error) continue;
    if (target == lock_file || target.string().starts_with("socket:")) {
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
      ++checked;
    }
  }
  EXPECT_GE(checked, 2);
}

// Idle clients of the activation socket must never hold up the main loop
// (the window's bridge answers run there too).
TEST_F(SingleInstance, IdleActivationClientsDoNotStallTheMainLoop) {
  SingleInstanceGuard guard = take_first();
  int activations = 0;
  guard.listen([&] { ++activations; });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (lock_folder() / "activate.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  std::vector<int> idle;
  // Connected from another thread: a connect waits while the backlog is full.
  while_serving([&] {
    for (int i = 0; i < 20; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      idle.push_back(fd);
    }
  });
  bool answered = false;
  post_to_main_thread([&answered] { answered = true; });
  const auto start = std::chrono::steady_clock::now();
  while (!answered && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // Once the idle clients are dropped (after their deadline), a real request is served.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "an idle client was not dropped";
    ::close(fd);
  }
  while_serving([&] { (void)acquire_single_instance_guard(std::chrono::seconds(3)); });
  EXPECT_EQ(activations, 1);
}

// A valid XDG_RUNTIME_DIR too long for a socket address still gives a
// working guard: the socket moves to the per-user temporary folder.
TEST_F(SingleInstance, ALongRuntimeFolderStillWorks) {
  const fs::path long_runtime = runtime_ / std::string(120, 'r');
  fs::create_directory(long_runtime);
  fs::permissions(long_runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", long_runtime.c_str(), 1);
  expect_second_start_activates_first(*this);
  // The socket lived in the shared temporary folder: not under the lock folder, and removed here.
  auto socket = activation_socket_path(long_runtime / "com.local.tolmak.gateway");
  ASSERT_TRUE(socket.has_value());
  EXPECT_FALSE(socket->string().starts_with(long_runtime.string()));
  EXPECT_TRUE(fs::is_socket(*socket));
  fs::remove(*socket);
}

TEST_F(SingleInstance, AnUnusableLockFolderIsAnError) {
  ::setenv("XDG_RUNTIME_DIR", "/dev/null", 1);
  EXPECT_FALSE(acquire_single_instance_guard().has_value());
}

}  // namespace
}  // namespace tolmak::platform::desktop
