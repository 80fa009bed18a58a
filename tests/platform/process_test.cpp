#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"

namespace tolmak::platform {
namespace {

using namespace std::chrono_literals;

ProcessRequest shell(std::string script, std::chrono::milliseconds limit = 10s) {
  return ProcessRequest{"sh", {"-c", std::move(script)}, limit};
}

struct CompletedCase {
  const char* label;
  ProcessRequest request;
  int exit_code;
  std::string standard_output;
  std::string standard_error;
};

TEST(RunProcess, ReportsExitCodeAndBothStreams) {
  const std::vector<CompletedCase> cases = {
      {"success", {"true", {}}, 0, "", ""},
      {"exit code", shell("exit 3"), 3, "", ""},
      // A program that exists and exits 127 is not mistaken for a missing one.
      {"exit 127", shell("exit 127"), 127, "", ""},
      {"ended by a signal", shell("kill -9 $$"), -1, "", ""},
      {"streams kept apart", shell("printf out; printf err >&2; printf more"), 0, "outmore", "err"},
      // Arguments reach the program as they are: no shell sees them.
      {"no shell", {"printf", {"%s|", "a b", "$HOME", "'q'", ";x"}}, 0, "a b|$HOME|'q'|;x|", ""},
      // Standard input is /dev/null: cat ends at once instead of waiting.
      {"stdin is empty", {"cat", {}}, 0, "", ""},
      {"stdin is /dev/null", {"readlink", {"/proc/self/fd/0"}}, 0, "/dev/null\n", ""},
      {"binary output", shell("printf 'a\\000b\\377'"), 0, std::string("a\0b\xff", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = run_process(c.request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->standard_output, c.standard_output);
    EXPECT_EQ(result->standard_error, c.standard_error);
  }
}

TEST(RunProcess, DrainsBothPipesTogether) {
  // 40 alternating 64 KiB writes per stream, 2.5 MiB each: a reader that
  // waited for one stream's end would leave the other's pipe full and the
  // child blocked until the time limit.
  auto result = run_process(shell(
      "i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done", 20s));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->standard_output.size(), 40u * 65536u);
  EXPECT_EQ(result->standard_error.size(), 40u * 65536u);
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a parent that does not reap (as in some containers).
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
}

TEST(RunProcess, TimeLimitKillsTheWholeProcessGroup) {
  testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto started = std::chrono::steady_clock::now();
  auto result = run_process(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30", 500ms));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProcessError::TimedOut);
  EXPECT_LT(elapsed, 5s);

  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild)) << "the background sleep outlived the run";
}

TEST(RunProcess, TimeLimitCoversAChildThatClosedItsStreams) {
  // The pipes reach their end long before the child does.
  auto started = std::chrono::steady_clock::now();
  auto result = run_process(shell("exec >/dev/null 2>&1; sleep 30", 300ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ProcessError::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

struct CapCase {
  const char* label;
  std::string script;
  std::size_t cap;
  bool too_large;
};

TEST(RunProcess, CapsEachStream) {
  const std::vector<CapCase> cases = {
      {"stdout at the cap", "head -c 5000 /dev/zero", 5000, false},
      {"stdout one byte over", "head -c 5001 /dev/zero", 5000, true},
      {"stderr at the cap", "head -c 5000 /dev/zero >&2", 5000, false},
      {"stderr one byte over", "head -c 5001 /dev/zero >&2", 5000, true},
      // The cap is per stream, not for both together.
      {"both at the cap", "head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2", 5000, false},
      {"zero cap, no output", "true", 0, false},
      {"zero cap, one byte", "printf x", 0, true},
      // Endless output stops at the cap instead of at the time limit.
      {"endless", "yes", 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = shell(c.script, 20s);
    request.output_cap = c.cap;
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    if (c.too_large) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ProcessError::OutputTooLarge);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->exit_code, 0);
    }
  }
}

TEST(RunProcess, ProgramsThatCannotStartAreNotStarted) {
  testing::TempDir dir;
  auto not_executable = dir / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);  // no x bit at all: even root cannot run it

  const std::vector<std::pair<const char*, ProcessRequest>> cases = {
      {"missing bare name", {"tolmak-no-such-program", {}}},
      {"missing path", {(dir / "missing").string(), {}}},
      {"not executable", {not_executable.string(), {}}},
      {"a folder", {dir.path().string(), {}}},
      {"empty name", {"", {}}},
      {"NUL in the name", {std::string("sh\0x", 4), {}}},
      {"NUL in an argument", {"printf", {std::string("a\0b", 3)}}},
  };
  for (const auto& [label, request] : cases) {
    SCOPED_TRACE(label);
    auto result = run_process(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProcessError::NotStarted);
  }
}

TEST(RunProcess, LooksBareNamesUpOnPath) {
  testing::TempDir dir;
  auto tool = dir / "tolmak-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\nprintf 'fake %s' \"$1\"\n";
  ::chmod(tool.c_str(), 0755);
  testing::ScopedEnv env;
  const char* old_path = ::getenv("PATH");
  env.set("PATH", dir.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  auto result = run_process({"tolmak-fake-tool", {"arg"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standard_output, "fake arg");
}

TEST(RunProcess, PathLookupSkipsWhatCannotRunAndErrnoTellsWhyNothingStarted) {
  // On PATH, in order: a folder named like the tool and a file without the x
  // bit (both skipped, as execvp does), then the tool itself.
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "a" / "tolmak-tool");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  std::ofstream(dir / "b" / "tolmak-tool") << "#!/bin/sh\necho wrong\n";
  std::ofstream(dir / "b" / "tolmak-locked") << "#!/bin/sh\necho locked\n";
  std::ofstream(dir / "c" / "tolmak-tool") << "#!/bin/sh\necho right\n";
  ::chmod((dir / "b" / "tolmak-tool").c_str(), 0644);
  ::chmod((dir / "b" / "tolmak-locked").c_str(), 0644);
  ::chmod((dir / "c" / "tolmak-tool").c_str(), 0755);
  testing::ScopedEnv env;
  env.set("PATH", (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string());

  auto found = run_process({"tolmak-tool", {}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->standard_output, "right\n");

  const std::vector<std::tuple<const char*, std::string, int>> cases = {
      {"bare name nowhere on PATH", "tolmak-no-such-program", ENOENT},
      {"bare name found only without the x bit", "tolmak-locked", EACCES},
      {"missing path", (dir / "missing").string(), ENOENT},
      {"path without the x bit", (dir / "b" / "tolmak-locked").string(), EACCES},
      {"path of a folder", (dir / "a").string(), EACCES},
  };
  for (const auto& [label, program, error] : cases) {
    SCOPED_TRACE(label);
    errno = 0;
    auto result = run_process({program, {}});
    const int seen = errno;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProcessError::NotStarted);
    EXPECT_EQ(seen, error);
  }
}

TEST(RunProcess, NoDescriptorLeaksIntoTheChild) {
  // A descriptor opened elsewhere in the process without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // ls runs as a child of the shell and lists the shell's descriptors.
  auto result = run_process(shell("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standard_output, "0\n1\n2\n");
}

void ignore_signal(int) {}

TEST(RunProcess, SignalsDuringTheRunDoNotDisturbIt) {
  // A handler without SA_RESTART: every blocking call of the run sees EINTR.
  struct sigaction action{};
  struct sigaction previous{};
  action.sa_handler = ignore_signal;
  ::sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> done{false};
  pthread_t runner = ::pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(runner, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Output in pieces, then a child that closed its streams and still runs a little.
  auto streamed = run_process(shell("for i in 1 2 3; do printf $i; sleep 0.05; done"));
  auto lingering = run_process(shell("exec >/dev/null 2>&1; sleep 0.2; exit 4"));
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->standard_output, "123");
  ASSERT_TRUE(lingering.has_value());
  EXPECT_EQ(lingering->exit_code, 4);
}

TEST(RunProcess, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int run = 0; run < kRuns; ++run) {
        std::string tag = std::to_string(t) + "-" + std::to_string(run);
        // ls without a redirection: dash keeps a saved copy of a redirected descriptor meanwhile.
        auto result = run_process(shell("printf e" + tag + " >&2; printf " + tag + "; ls /proc/$$/fd"));
        if (!result || result->standard_output != tag + "0\n1\n2\n" || result->standard_error != "e" + tag) {
          failures[t] = "run " + tag + ": " + (result ? result->standard_output + " / " + result->standard_error
                                                       : "error " + std::to_string(static_cast<int>(result.error())));
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace tolmak::platform
