#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/supervised_process.hpp"

namespace tolmak::platform {
namespace {

constexpr std::uint64_t kUnlimited = RLIM_INFINITY;

TEST(DescriptorLimit, RaiseAimsAtTheHardLimitOrTheSystemMaximumAndNeverLowers) {
  // Linux refuses an unlimited hard limit on descriptors even to root, so
  // that branch is only reachable here.
  const struct {
    const char* label;
    std::uint64_t soft;
    std::uint64_t hard;
    std::optional<std::uint64_t> system_maximum;
    std::uint64_t raised;
  } cases[] = {
      {"finite hard limit, not the maximum", 1024, 524288, 1048576, 524288},
      {"already at the hard limit", 524288, 524288, 1048576, 524288},
      {"unlimited hard limit: the system maximum", 1024, kUnlimited, 1048576, 1048576},
      {"unlimited, maximum unreadable: kept", 1024, kUnlimited, std::nullopt, 1024},
      {"unlimited, soft above the maximum: kept", 2'000'000, kUnlimited, 1048576, 2'000'000},
      {"unlimited soft stays unlimited", kUnlimited, kUnlimited, 1048576, kUnlimited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raised_descriptor_limit(c.soft, c.hard, c.system_maximum), c.raised) << c.label;
  }
}

// What `ulimit -n` prints in a child started by run_process.
std::string limit_in_run_process_child() {
  auto run = run_process({"sh", {"-c", "ulimit -n"}});
  if (!run) return "not run: " + std::to_string(static_cast<int>(run.error()));
  return run->standard_output;
}

// The same for spawn_supervised: output this short waits in the pipe until the child has ended.
std::string limit_in_supervised_child() {
  std::vector<FileHandle> streams;
  auto child = spawn_supervised({"/bin/sh", {"-c", "ulimit -n"}, [&streams](FileHandle stream) {
                                   streams.push_back(std::move(stream));
                                   return true;
                                 }});
  if (!child) return "not spawned: " + std::to_string(child.error().error_code);
  std::string text;
  char buffer[256];
  for (;;) {
    auto n = streams.at(0).read_some(buffer);
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  child->kill_and_wait();
  return text;
}

// In a child test process, whose limits and record are its own: the process
// starts with a soft limit of `kOriginal`, raises it, and its children still
// start with `kOriginal`; a hard limit lowered below it later caps theirs.
// Every difference is one line on standard error.
[[noreturn]] void raise_and_start_children(rlim_t hard) {
  constexpr rlim_t kOriginal = 256;
  std::string problems;
  const auto expect = [&problems](const char* what, const std::string& got, const std::string& want) {
    if (got != want) problems += std::string(what) + ": got [" + got + "], want [" + want + "]\n";
  };
  const rlimit start{kOriginal, hard};
  if (::setrlimit(RLIMIT_NOFILE, &start) != 0) problems += "cannot lower the soft limit\n";

  const auto raised = raise_open_descriptor_limit();
  expect("raise", raised ? "ok" : std::to_string(raised.error()), "ok");
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  expect("own soft limit", std::to_string(now.rlim_cur), std::to_string(hard));
  expect("open_descriptor_limit", std::to_string(open_descriptor_limit()), std::to_string(hard));
  expect("run_process child", limit_in_run_process_child(), "256\n");
  expect("supervised child", limit_in_supervised_child(), "256\n");

  // Written once: a second raise is refused and the record stays.
  const auto again = raise_open_descriptor_limit();
  expect("second raise", again ? "ok" : std::to_string(again.error()), std::to_string(EALREADY));
  expect("original", std::to_string(original_descriptor_limit().value_or(0)), "256");

  // Children cannot get more than the hard limit in force: they get that.
  const rlimit lowered{128, 128};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) problems += "cannot lower the hard limit\n";
  expect("run_process child under a lower hard limit", limit_in_run_process_child(), "128\n");
  expect("supervised child under a lower hard limit", limit_in_supervised_child(), "128\n");

  std::fputs(problems.c_str(), stderr);
  std::_Exit(problems.empty() ? 0 : 1);
}

TEST(DescriptorLimitDeathTest, ChildrenStartWithTheSoftLimitFromBeforeTheRaise) {
  // A fresh process: the raise and its record must not reach other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  EXPECT_EXIT(raise_and_start_children(limits.rlim_max), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace tolmak::platform
