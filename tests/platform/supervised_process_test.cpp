#include "platform/supervised_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/exclusive_lock_file.hpp"
#include "platform/support/process_watch.hpp"
#include "platform/support/temp_dir.hpp"

namespace tolmak::platform {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;

// Collects both output streams on reader threads, as the drains do.
class Output {
 public:
  ~Output() {
    for (auto& t : threads_) t.join();
  }
  OutputReaderStarter starter() {
    return [this](FileHandle stream) {
      const std::size_t index = threads_.size();
      threads_.emplace_back([this, index, fd = std::make_shared<FileHandle>(std::move(stream))] {
        char buffer[4096];
        for (;;) {
          auto n = fd->read_some(buffer);
          if (!n || *n == 0) return;
          std::lock_guard<std::mutex> l(mutex_);
          text_[index].append(buffer, *n);
        }
      });
      return true;
    };
  }
  // Waits for both streams to end.
  std::string stream(std::size_t index) {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return text_[index];
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::string text_[2];
};

std::optional<int> wait_exit(const SupervisedChild& child, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto exited = child.poll_exit();
    if (exited && *exited) return **exited;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}


bool no_unreaped_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(SupervisedProcess, ChildGetsPipesNullInputOwnGroupNoStrayDescriptorsAndDefaultSignals) {
  // A descriptor of ours without close-on-exec, an ignored SIGPIPE and a
  // blocked SIGUSR1 must none of them reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(stray, 57), 0);
  ::close(stray);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigset_t previous;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous);

  Output output;
  SupervisedSpawnRequest request{
      "/bin/sh",
      {"-c",
       // No pipeline here: the shell would hold the pipe's ends while `ls` lists its descriptors.
       "read line; echo \"in=[$line]\"; ls /proc/$$/fd; "
       "cut -d' ' -f5 /proc/$$/stat; echo $$; echo err >&2; exit 3"},
      output.starter()};
  auto child = spawn_supervised(request);
  Output signals;
  auto grep = spawn_supervised({"/bin/grep", {"-E", "^(SigIgn|SigBlk)", "/proc/self/status"}, signals.starter()});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(57);
  ASSERT_TRUE(child) << child.error().error_code;

  EXPECT_EQ(wait_exit(*child), 3);
  const std::string out = output.stream(0);
  EXPECT_EQ(output.stream(1), "err\n");
  const std::string pid = std::to_string(child->pid());
  // Empty input, exactly descriptors 0 1 2, then the group id (= pid) and the pid.
  EXPECT_EQ(out, "in=[]\n0\n1\n2\n" + pid + "\n" + pid + "\n") << out;
  ASSERT_TRUE(grep);
  EXPECT_EQ(signals.stream(0), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  child->kill_and_wait();
  grep->kill_and_wait();
  EXPECT_TRUE(no_unreaped_children());
}

TEST(SupervisedProcess, ExitCodesAndFailedStarts) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}, {"kill -9 $$", -9}, {"kill -15 $$", -15}};
  for (const auto& c : cases) {
    auto child = spawn_supervised({"/bin/sh", {"-c", c.script}, {}});
    ASSERT_TRUE(child);
    EXPECT_EQ(wait_exit(*child), c.code) << c.script;
    // Peeking does not reap: the answer stays until the owner reaps.
    EXPECT_EQ(child->poll_exit().value(), c.code);
    child->kill_and_wait();
  }
  struct Failure {
    std::filesystem::path exe;
    int error;
  } failures[] = {{"/nonexistent/llama-server.exe", ENOENT}, {"/tmp", EACCES}, {"", EINVAL}};
  for (const auto& f : failures) {
    auto child = spawn_supervised({f.exe, {}, {}});
    ASSERT_FALSE(child) << f.exe;
    EXPECT_EQ(child.error().kind, SupervisedSpawnError::Kind::SpawnFailed);
    EXPECT_EQ(child.error().error_code, f.error) << f.exe;
  }
  EXPECT_FALSE(spawn_supervised({"/bin/true", {std::string("a\0b", 3)}, {}}));
  EXPECT_TRUE(no_unreaped_children());
}

TEST(SupervisedProcess, ClosingTheJobEndsTheWholeGroupAndReapsOnce) {
  Output output;
  auto child = spawn_supervised({"/bin/sh", {"-c", "sleep 100 >/dev/null 2>&1 & echo $!; exec 1>&- 2>&-; wait"}, output.starter()});
  ASSERT_TRUE(child);
  const pid_t grandchild = std::stoi(output.stream(0));
  auto job = attach_process_group_job(*child);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->group(), child->pid());
  EXPECT_FALSE(child->poll_exit().value());
  // A kill that misses the group leaves the shell waiting for its sleep: the
  // close, which reaps the shell, would then wait with it.
  EXPECT_TRUE(testing::ends_within(10s, [&] { job->close(); }))
      << "closing the job did not end the group: its leader still waited for its background sleep";
  const bool grandchild_gone = process_gone(grandchild);
  EXPECT_TRUE(grandchild_gone) << "closing the job left the group's background sleep running";
  if (!grandchild_gone) ::kill(grandchild, SIGKILL);  // not left behind for 100 s
  EXPECT_TRUE(process_gone(child->pid()));
  // Reaped by the job: a second close, or the child's own kill, signals nothing.
  job->close();
  child->kill_and_wait();
  EXPECT_TRUE(no_unreaped_children());
}

TEST(SupervisedProcess, ChildDiesWithTheThreadThatSpawnedIt) {
  std::optional<SupervisedChild> child;
  std::thread([&] {
    auto started = spawn_supervised({"/bin/sleep", {"100"}, {}});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_exit(*child, 2s), -SIGKILL);
  child->kill_and_wait();
}

TEST(SupervisedProcess, ReaderThatCannotStartSendsTheStreamToDevNull) {
  // A closed pipe would kill the writer with SIGPIPE (exit -13).
  auto child = spawn_supervised(
      {"/bin/sh", {"-c", "sleep 0.05; echo out; echo err >&2; exit 5"}, [](FileHandle) { return false; }});
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_exit(*child), 5);
  child->kill_and_wait();
}

TEST(ExclusiveLockFile, CreatedHeldTakenOverAndReleased) {
  testing::TempDir dir;
  const auto path = dir / "x.launch.lock";
  {
    auto lock = acquire_exclusive_lock_file(path);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->taken_over());
    EXPECT_TRUE(std::filesystem::exists(path));
    // A second open description conflicts even within one process.
    auto second = acquire_exclusive_lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, LockFileError::Kind::Held);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  std::ofstream(path).put('\0');  // left behind by a holder that died
  {
    auto lock = acquire_exclusive_lock_file(path);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->taken_over());
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  std::filesystem::create_directory(path);
  auto folder = acquire_exclusive_lock_file(path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, LockFileError::Kind::Failed);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  auto missing = acquire_exclusive_lock_file(dir / "no" / "x.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code, ENOENT);
}

}  // namespace
}  // namespace tolmak::platform
