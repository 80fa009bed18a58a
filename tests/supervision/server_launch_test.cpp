/*
 * Exercises launch_managed_server end to end against a real child process run from a LaunchLayout
 * data directory. Each test opens a ManagedServerState, launches with the layout's plan, and then
 * checks what the launch left behind: serving runs listed in the scenario's start log, the record
 * file, the audit messages and the launch lock file. Refusals before the start must leave no child
 * and no lock file. Failures after the spawn are injected through LaunchSteps or a scoped file
 * fault, and must leave the state empty and the child killed and reaped. Releasing state.job is
 * how a running server is ended here.
 */
#include "supervision/server_launch.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/exclusive_lock_file.hpp"
#include "platform/file_faults.hpp"
#include "supervision/port_ownership.hpp"
#include "supervision/support/launch_layout.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;
using namespace std::chrono_literals;
using testing::LaunchLayout;
using testing::process_gone;

// Each test gets a fresh LaunchLayout, so the data directory, port and scenario are never shared
// between tests.
class Launch : public ::testing::Test {
 protected:
  // No child must have been left: the lock file is gone (or kept, when it
  // was there before), nothing serves, no record was written.
  void expect_nothing_started(bool lock_kept = false) {
    EXPECT_EQ(std::filesystem::exists(layout.lock()), lock_kept);
    EXPECT_FALSE(std::filesystem::exists(layout.record()));
    // Every pid that reached a serving run must have exited within process_gone's limit, so a
    // child that was started and then abandoned fails here.
    for (const auto& [pid, argv] : layout.serve_starts()) EXPECT_TRUE(process_gone(pid)) << pid;
  }

  LaunchLayout layout;
};

TEST_F(Launch, StartsRecordsAuditsAndTheJobEndsTheServer) {
  ManagedServerState state = layout.open_state();
  // Without steps, the default spawn and job attachment are used, so this is a real launch.
  auto identity = launch_managed_server(state, layout.plan);
  ASSERT_TRUE(identity) << kind_name(identity.error().kind);

  // The child writes its start-log line a moment after the launch returns, which is why this read
  // waits.
  const auto starts = layout.wait_serve_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, identity->pid);
  // The logged argv is the canonical executable path followed by the plan's argument vector
  // unchanged.
  std::vector<std::string> expected{std::filesystem::canonical(layout.exe()).string()};
  expected.insert(expected.end(), layout.plan.argument_vector.begin(), layout.plan.argument_vector.end());
  EXPECT_EQ(starts[0].second, expected);
  EXPECT_EQ(layout.plan.argument_vector.size(), 26u);

  ASSERT_TRUE(state.record);
  EXPECT_EQ(state.record->identity, *identity);
  EXPECT_EQ(identity->model_path, std::filesystem::canonical(layout.model()));
  // The file on disk must be byte for byte the encoding of the in-memory record.
  EXPECT_EQ(testing::read_text(layout.record()), *encode_managed_server_record(*state.record));
  EXPECT_EQ(testing::audit_messages(layout.audit()), std::vector<std::string>{std::string(kAuditLaunchRequested)});
  // The lock file exists only while the launch runs; a successful launch removes it.
  EXPECT_FALSE(std::filesystem::exists(layout.lock()));
  ASSERT_TRUE(state.child && state.job);
  EXPECT_EQ(state.child->pid(), identity->pid);

  // While it runs, a second attempt is refused with its pid.
  auto again = launch_managed_server(state, layout.plan);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::ManagedServerRunning);
  EXPECT_EQ(again.error().value, identity->pid);

  // Resetting the job is the only step that ends the server here. ends_within fails the check if
  // the reset takes more than 10 s, and process_gone then confirms that the pid exited.
  EXPECT_TRUE(testing::ends_within(10s, [&] { state.job.reset(); })) << "closing the job did not end the server";
  EXPECT_TRUE(process_gone(identity->pid));
}

// Each block undoes what it changed (holder released, scenario reset, record removed), so each
// refusal is tested on its own.
TEST_F(Launch, RefusalsBeforeTheStartLeaveNoChildAndNoLockFile) {
  ManagedServerState state = layout.open_state();
  {  // The plan's port held by another process (this one).
    // The holder is released right after the call, so the port is free again for the later blocks.
    std::optional<testing::PortHolder> holder(layout.port);
    ASSERT_TRUE(holder->listening());
    auto occupied = launch_managed_server(state, layout.plan);
    holder.reset();
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error().kind, K::PortOccupied);
    // The refusal carries the pid of the process listening on the port, which here is the test
    // process itself.
    EXPECT_EQ(occupied.error().value, static_cast<std::uint64_t>(::getpid()));
    expect_nothing_started();
  }
  {  // Help text without one planned option.
    // The scenario makes the help text leave out --metrics, which the product plan uses, so the
    // capability probe fails. Probe runs have short argv and are not counted by serve_starts.
    layout.set_scenario(R"({"helpOmit":["--metrics"]})");
    auto probed = launch_managed_server(state, layout.plan);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().kind, K::RuntimeProbeFailed);
    expect_nothing_started();
    layout.set_scenario("{}");
  }
  {  // A record file nobody forgot: refused before the start, file untouched.
    std::filesystem::create_directories(layout.record().parent_path());
    // A record file that is already there is never overwritten: the launch refuses with
    // RecordWriteFailed and the contents stay as written.
    std::ofstream(layout.record()) << "not ours";
    auto existing = launch_managed_server(state, layout.plan);
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().kind, K::RecordWriteFailed);
    EXPECT_EQ(testing::read_text(layout.record()), "not ours");
    std::filesystem::remove(layout.record());
    expect_nothing_started();
  }
  {  // A plan that no longer checks out never takes the lock.
    LaunchPlan bad = layout.plan;
    // Changing only the port of a valid plan makes the launch's own check refuse with ReservedPort
    // before the lock is taken.
    bad.port = 18080;
    auto refused = launch_managed_server(state, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, K::ReservedPort);
    expect_nothing_started();
  }
  // None of the four refusals reached a serving run, and none wrote an audit line.
  EXPECT_TRUE(layout.serve_starts().empty());
  EXPECT_FALSE(std::filesystem::exists(layout.audit()));
}

TEST_F(Launch, LaunchLockHeldFailedOrLeftBehind) {
  ManagedServerState state = layout.open_state();
  std::filesystem::create_directories(layout.lock().parent_path());
  {  // A live holder: refused, its file left in place.
    // This process holds the lock through the exclusive-lock helper, so the launch sees a live
    // holder.
    auto holder = platform::acquire_exclusive_lock_file(layout.lock());
    ASSERT_TRUE(holder);
    auto held = launch_managed_server(state, layout.plan);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, K::LaunchLockHeld);
    expect_nothing_started(true);
  }
  {  // Something that cannot be a lock file: left as found.
    // A directory at the lock path cannot be opened as a lock file. The launch reports
    // LaunchLockFailed and leaves the directory in place.
    std::filesystem::create_directory(layout.lock());
    auto failed = launch_managed_server(state, layout.plan);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, K::LaunchLockFailed);
    EXPECT_TRUE(std::filesystem::is_directory(layout.lock()));
    std::filesystem::remove(layout.lock());
  }
  EXPECT_TRUE(layout.serve_starts().empty());
  // A file whose holder died mid-launch is taken over, and the launch goes on.
  std::ofstream(layout.lock()).flush();
  auto launched = launch_managed_server(state, layout.plan);
  ASSERT_TRUE(launched) << kind_name(launched.error().kind);
  EXPECT_EQ(testing::audit_messages(layout.audit()),
            (std::vector<std::string>{std::string(kAuditStaleLockTakenOver), std::string(kAuditLaunchRequested)}));
  EXPECT_FALSE(std::filesystem::exists(layout.lock()));
  EXPECT_TRUE(testing::ends_within(10s, [&] { state.job.reset(); })) << "closing the job did not end the server";
}

TEST_F(Launch, FailuresAfterTheStartEndTheChild) {
  // Every case starts through this wrapper, which remembers the child.
  std::uint32_t started = 0;
  // Wraps the real spawn to remember the child's pid, so the test can later check that this exact
  // process was killed and reaped.
  auto spawn = [&started](const LaunchPlan& plan, const std::optional<std::filesystem::path>& log) {
    auto child = spawn_llama_server(plan, log);
    if (child) started = (*child)->pid();
    return child;
  };
  struct Case {
    const char* name;
    bool spawn_fails;
    bool job_fails;
    std::optional<platform::FileFault> fault;
    K expected;
  };
  // Each case breaks one step: the spawn itself, the job attachment after a successful spawn, or
  // creating the record file (Create fails with ENOSPC through ScopedFileFault).
  const Case cases[] = {
      {"spawn", true, false, std::nullopt, K::SpawnFailed},
      {"job", false, true, std::nullopt, K::JobObjectFailed},
      {"record", false, false, platform::FileFault{platform::FileOperation::Create, ENOSPC}, K::RecordWriteFailed},
  };
  for (const auto& c : cases) {
    // Reset on every case, so a pid from an earlier case cannot carry over.
    started = 0;
    LaunchSteps steps;
    steps.spawn = spawn;
    if (c.spawn_fails) {
      // Replaces the wrapper entirely, so started stays 0 and no child exists in this case.
      steps.spawn = [](const LaunchPlan&, const std::optional<std::filesystem::path>&)
          -> std::expected<std::unique_ptr<SpawnedServer>, ManagedRuntimeError> {
        return std::unexpected(runtime_error(K::SpawnFailed));
      };
    }
    if (c.job_fails) {
      steps.attach_job = [](SpawnedServer&) -> std::expected<std::unique_ptr<RuntimeJob>, ManagedRuntimeError> {
        return std::unexpected(io_runtime_error(K::JobObjectFailed, EMFILE, "attach job"));
      };
    }
    ManagedServerState state = layout.open_state();
    std::optional<platform::ScopedFileFault> fault;
    // The fault lasts only for this iteration; it is cleared when the optional is destroyed at the
    // end of the loop body.
    if (c.fault) fault.emplace(*c.fault);
    std::expected<ManagedProcessIdentity, ManagedRuntimeError> result;
    // The 20 s limit catches a launch that hangs on a child it did not end.
    ASSERT_TRUE(testing::ends_within(20s, [&] { result = launch_managed_server(state, layout.plan, steps); }))
        << c.name << ": the failed launch did not end its child";
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.expected) << c.name;
    // A failed launch must leave all three state members empty.
    EXPECT_FALSE(state.child || state.job || state.record) << c.name;
    expect_nothing_started();
    // A pid is recorded exactly when the real spawn ran, that is, in every case except "spawn".
    EXPECT_EQ(started != 0, !c.spawn_fails) << c.name;
    if (started != 0) {
      // Killed and reaped by the launch itself.
      siginfo_t info{};
      // WNOWAIT only peeks without reaping. Failing with ECHILD shows the pid is no longer a
      // waitable child of this process, so the launch itself already reaped it.
      EXPECT_EQ(::waitid(P_PID, started, &info, WEXITED | WNOHANG | WNOWAIT), -1) << c.name;
      EXPECT_EQ(errno, ECHILD) << c.name;
      EXPECT_TRUE(process_gone(started)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolmak::supervision
