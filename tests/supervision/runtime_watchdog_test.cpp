/*
 * Tests the runtime watchdog. Before any cycle, start_runtime_watchdog checks the machine gate,
 * the data directory and any existing launch record. Each call of runtime_watchdog_cycle then
 * decides whether to plan and launch the managed server, keep it, relaunch it after it exits, or
 * block with a reason. The Watchdog fixture wires RuntimeWatchdogSeams to a LaunchLayout and to
 * members that tests change between cycles: the machine facts, an optional plan refusal and a
 * count of plan calls. Most tests drive cycles by hand and read the phase after each, and POSIX
 * calls and /proc show that relaunches leak no descriptors, threads or zombies.
 */
#include "supervision/runtime_watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/exclusive_lock_file.hpp"
#include "supervision/runtime_status.hpp"
#include "supervision/support/launch_layout.hpp"

namespace tolmak::supervision {
namespace {

using namespace std::chrono_literals;
using testing::LaunchLayout;
using testing::process_gone;
using testing::ServerProcess;
using State = SupervisionState;

constexpr std::uint64_t GiB = 1ull << 30;

// Machine facts with one video memory reading under the named source; a nullopt reading means that
// source gave no figure.
MachineGateFacts machine(std::uint64_t memory, std::string source, std::optional<std::uint64_t> vram) {
  return {memory, {{std::move(source), vram}}};
}

// Passing needs at least 16 GiB of memory and a reading of at least 20 GiB from a source naming
// nvidia-smi. A windows-cim reading alone fails however large it is, and so does a nullopt reading
// or an empty list. Among several readings, one qualifying entry suffices.
TEST(MachineGate, NvidiaSmiCardOfTwentyGibAndSixteenGibOfMemory) {
  struct Case {
    MachineGateFacts facts;
    bool passes;
  } cases[] = {
      {machine(16 * GiB, "windows-cim+nvidia-smi", 20 * GiB), true},
      {machine(16 * GiB, "nvidia-smi", 20 * GiB - 1), false},
      {machine(16 * GiB - 1, "nvidia-smi", 24 * GiB), false},
      {machine(64 * GiB, "windows-cim", 48 * GiB), false},  // CIM only, whatever its memory
      {machine(64 * GiB, "nvidia-smi", std::nullopt), false},
      {MachineGateFacts{64 * GiB, {{"windows-cim", 48 * GiB}, {"nvidia-smi", 20 * GiB}}}, true},
      {MachineGateFacts{64 * GiB, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_machine_gate(c.facts), c.passes);
}

// A watchdog over a LaunchLayout whose data directory is the product's and
// whose plan is the layout's plan.
class Watchdog : public ::testing::Test {
 protected:
  // The seams read gate and plan_refusal through this, so changes made in a test body reach the
  // next cycle; plans counts every plan attempt.
  Watchdog() : supervisor(SupervisionSettings{layout.port, 100ms}) {
    seams.app_data_base = layout.data_base();
    seams.probe_machine = [this] { return gate; };
    seams.plan = [this]() -> std::expected<LaunchPlan, RecoveryBlockedReason> {
      ++plans;
      if (plan_refusal) return std::unexpected(*plan_refusal);
      return layout.plan;
    };
  }

  State phase() { return read_supervision_phase(supervisor); }

  // Returns the watchdog's state, which holds the child, or nullopt when the start checks fail, in
  // which case the phase is already blocked.
  std::optional<ManagedServerState> start() { return start_runtime_watchdog(supervisor, seams); }

  // Runs cycles until the phase is `wanted` (at most `limit`); the phase seen last.
  State cycle_until(ManagedServerState& state, State wanted, std::chrono::milliseconds limit = 5s) {
    // Runs at least one cycle, then polls every 50 ms until the phase equals wanted or limit
    // passes. It returns the last phase seen, so the caller compares that with wanted.
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      runtime_watchdog_cycle(supervisor, state, seams);
      if (phase() == wanted) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return phase();
  }

  std::vector<std::string> audit() const { return testing::audit_messages(layout.audit()); }

  LaunchLayout layout;
  LocalRuntimeSupervisor supervisor;
  // Passes the gate: 24 GiB of memory and a 24 GiB nvidia-smi reading.
  MachineGateFacts gate = machine(24 * GiB, "nvidia-smi", 24 * GiB);
  std::optional<RecoveryBlockedReason> plan_refusal;
  int plans = 0;
  RuntimeWatchdogSeams seams;
};

// Too little memory fails the start outright. Each bad record (truncated JSON, one byte over 64
// KiB, another product's marker) makes the loop return at once with SafetyCheckFailed. The record
// is left untouched and no plan is ever made; a relative data base also fails the start.
TEST_F(Watchdog, StartChecksEndTheWatchdogWithSafetyCheckFailed) {
  gate.total_memory_bytes = 16 * GiB - 1;
  EXPECT_FALSE(start());
  EXPECT_EQ(phase(), State::BlockedSafetyCheckFailed);

  gate.total_memory_bytes = 16 * GiB;
  std::filesystem::create_directories(layout.record().parent_path());
  const std::string bad_records[] = {
      "{\"schemaVersion\":1,",                                     // truncated
      std::string((64u << 10) + 1, ' '),                            // one byte over the limit
      R"({"schemaVersion":1,"productMarker":"someone-else"})",      // wrong marker
  };
  for (const auto& bad : bad_records) {
    // A fresh shared supervisor for each record, so every loop's phase comes from a supervisor
    // that no earlier run touched.
    auto fresh = std::make_shared<LocalRuntimeSupervisor>(supervisor.settings);
    std::ofstream(layout.record(), std::ios::binary | std::ios::trunc) << bad;
    runtime_watchdog_loop(fresh, seams);  // returns at once
    EXPECT_EQ(read_supervision_phase(*fresh), State::BlockedSafetyCheckFailed);
    // The status still answers, with the blocked phase.
    EXPECT_EQ(to_json(local_runtime_status(*fresh, seams.app_data_base))["supervision"].dump(),
              R"({"state":"recoveryBlocked","reason":"safetyCheckFailed"})");
    // The record stays byte for byte as written: neither removed nor rewritten.
    EXPECT_EQ(testing::read_text(layout.record()), bad);
  }
  EXPECT_EQ(plans, 0);

  seams.app_data_base = platform::testing::fixed_data_base("relative");
  EXPECT_FALSE(start());
}

TEST_F(Watchdog, LaunchesReportsStartingThenManagedAndRelaunchesAfterAKill) {
  // With loadMs the server keeps loading for 1.5 s, so the phase stays Starting between the launch
  // and readiness.
  layout.set_scenario(R"({"loadMs":1500})");
  auto state = start();
  ASSERT_TRUE(state);
  // After a successful start, but before any cycle, the phase is Monitoring.
  EXPECT_EQ(phase(), State::Monitoring);

  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::Starting);
  ASSERT_EQ(layout.wait_serve_starts(1).size(), 1u);
  // A cycle that runs while the server is still loading must not plan or launch a second server.
  runtime_watchdog_cycle(supervisor, *state, seams);  // still loading: no second launch
  EXPECT_EQ(phase(), State::Starting);
  EXPECT_EQ(cycle_until(*state, State::Managed), State::Managed);
  EXPECT_EQ(layout.serve_starts().size(), 1u);
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(audit(), std::vector<std::string>{std::string(kAuditLaunchRequested)});
  // The launch lock file is gone after the launch, and the record holds the launched child's pid.
  EXPECT_FALSE(std::filesystem::exists(layout.lock()));
  const std::string record = testing::read_text(layout.record());
  EXPECT_NE(record.find("\"pid\": " + std::to_string(layout.serve_starts()[0].first)), std::string::npos) << record;

  // Killed: the next cycle notices, audits and launches again in the same cycle.
  const std::uint32_t first = layout.serve_starts()[0].first;
  // After SIGKILL the next cycle audits the exit with code -9, the negated signal number, and
  // launches again within that same cycle.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(testing::child_exited(*state->child)) << "the killed server did not end";
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::Starting);
  EXPECT_EQ(audit(), (std::vector<std::string>{std::string(kAuditLaunchRequested),
                                               "product-owned server exited unexpectedly (exit code -9)",
                                               std::string(kAuditLaunchRequested)}));
  ASSERT_EQ(layout.wait_serve_starts(2).size(), 2u);
  EXPECT_EQ(cycle_until(*state, State::Managed), State::Managed);
  siginfo_t info{};
  // waitid with WNOWAIT fails for the first pid, so the watchdog reaped it and no zombie is left.
  EXPECT_EQ(::waitid(P_PID, first, &info, WEXITED | WNOHANG | WNOWAIT), -1);  // reaped

  const std::uint32_t second = layout.serve_starts()[1].first;
  // The job closes with the state.
  EXPECT_TRUE(testing::ends_within(10s, [&] { state.reset(); })) << "closing the state did not end the server";
  EXPECT_TRUE(process_gone(second));
}

TEST_F(Watchdog, ACycleThatThrowsIsReportedAndTheNextCycleRuns) {
  // The thread outlives the test: it shares only what it owns, and after the
  // cycle under test it parks in its plan for good.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto watched = std::make_shared<LocalRuntimeSupervisor>(SupervisionSettings{layout.port, 300ms});
  seams.probe_machine = [facts = gate] { return facts; };
  // The plan throws on call 1 and refuses with InsufficientMemory on call 2. From call 3 on it
  // sleeps for good, so after the phase is decided the thread never touches test-owned objects;
  // what it uses is held by shared_ptr or captured by value.
  seams.plan = [calls]() -> std::expected<LaunchPlan, RecoveryBlockedReason> {
    const int call = ++*calls;
    if (call == 1) throw std::runtime_error("plan failed");
    while (call > 2) std::this_thread::sleep_for(1h);
    return std::unexpected(RecoveryBlockedReason::InsufficientMemory);
  };
  ::testing::internal::CaptureStderr();
  // Runs the loop on its own thread; the test only polls the phase, for up to 5 s.
  spawn_runtime_watchdog(watched, seams);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (read_supervision_phase(*watched) != State::BlockedInsufficientMemory &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_supervision_phase(*watched), State::BlockedInsufficientMemory)
      << "no cycle decided the phase after the one that threw (" << calls->load() << " plans)";
  // The thrown exception is reported on stderr in exactly this form, and the loop goes on to a
  // next cycle.
  EXPECT_EQ(err, "tolmak-runtime-watchdog: cycle failed: plan failed\n");
}

// Counts this process's open descriptors. The iterator's own descriptor is counted on every call,
// so comparing two counts stays fair.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Counts live threads named tlk-rt-drain, the drains of the child's output streams.
std::size_t drain_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (testing::read_text(task.path() / "comm") == "tlk-rt-drain\n") ++n;
  }
  return n;
}

TEST_F(Watchdog, ServerThatKeepsExitingIsRelaunchedWithoutLeaks) {
  // Every server exits at once with the scenario's code. Each cycle notices the exit, audits it
  // and relaunches, so the phase stays Starting.
  layout.set_scenario(R"({"exitAfterMs":0,"exitCode":3})");
  auto state = start();
  ASSERT_TRUE(state);
  // Waits for the current child, if there is one, to exit on its own.
  const auto exited = [&] {
    if (state->child) {
      ASSERT_TRUE(testing::child_exited(*state->child)) << "the server did not exit by itself";
    }
  };
  runtime_watchdog_cycle(supervisor, *state, seams);
  exited();
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(audit()[1], "product-owned server exited unexpectedly (exit code 3)");
  // A different exit code lets later audit lines be told apart from the first.
  layout.set_scenario(R"({"exitAfterMs":0,"exitCode":1})");
  // The current child has ended and its drains have seen their streams end.
  const auto settle = [&] {
    exited();
    // Generous: on a loaded machine a drain may take a while to see its stream end.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (drain_threads() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  };
  settle();
  runtime_watchdog_cycle(supervisor, *state, seams);
  settle();
  // Baseline taken after two relaunches and once the drains have ended, so only growth caused by
  // the 20 cycles below counts.
  const std::size_t descriptors = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::Starting);
    settle();
  }
  EXPECT_EQ(drain_threads(), 0u);
  EXPECT_EQ(open_descriptors(), descriptors);
  // The last line is a launch request, so the one before it records the latest exit, with code 1.
  EXPECT_EQ(audit()[audit().size() - 2], "product-owned server exited unexpectedly (exit code 1)");
  const pid_t live = static_cast<pid_t>(state->child->pid());
  siginfo_t info{};
  // WNOWAIT looks without reaping: si_pid stays 0 when no child is waiting, and may name only the
  // live child, which has already exited and is not yet reaped.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_TRUE(info.si_pid == 0 || info.si_pid == live);  // no zombie but the current one
}

// Whatever already listens on the port is left running. A server answering /health makes the phase
// External; a bare listener, a garbage /health reply, or our own executable still loading gives
// BlockedPortOccupied. No record, lock or audit file appears.
TEST_F(Watchdog, ForeignListenersAreNeverLaunchedOverNorSignalled) {
  auto state = start();
  ASSERT_TRUE(state);
  {  // Another llama-server answering /health: external, every cycle.
    ServerProcess foreign(testing::fake_server_program(), layout.plan.argument_vector);
    ASSERT_TRUE(foreign.wait_listening(layout.port));
    EXPECT_EQ(cycle_until(*state, State::External), State::External);
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::External);
    EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(foreign.pid()), 0ms));
  }
  {  // A plain holder, and a server answering /health with garbage: port occupied.
    testing::PortHolder holder(layout.port);
    ASSERT_TRUE(holder.listening());
    for (int i = 0; i < 2; ++i) {
      runtime_watchdog_cycle(supervisor, *state, seams);
      EXPECT_EQ(phase(), State::BlockedPortOccupied);
    }
  }
  {
    layout.set_scenario(R"({"healthGarbage":true})");
    ServerProcess garbage(testing::fake_server_program(), layout.plan.argument_vector);
    ASSERT_TRUE(garbage.wait_listening(layout.port));
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::BlockedPortOccupied);
    EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(garbage.pid()), 0ms));
  }
  {  // Our own executable and model, started by someone else and still loading.
    layout.set_scenario(R"({"loadMs":60000})");
    ServerProcess twin(layout.exe(), layout.plan.argument_vector);
    ASSERT_TRUE(twin.wait_listening(layout.port));
    // Called directly to show that the refusal carries the pid of the process holding the port.
    auto launched = launch_managed_server(*state, layout.plan);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind, ManagedRuntimeErrorKind::PortOccupied);
    EXPECT_EQ(launched.error().value, static_cast<std::uint64_t>(twin.pid()));
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::BlockedPortOccupied);
  }
  // Nothing was launched: a launch writes its record and audit line.
  EXPECT_FALSE(std::filesystem::exists(layout.record()));
  EXPECT_FALSE(std::filesystem::exists(layout.lock()));
  EXPECT_FALSE(std::filesystem::exists(layout.audit()));
}

// A plan refusal blocks with its own reason only for that cycle. A live holder of the launch lock
// gives BlockedStartFailed and keeps its file. Once the lock is released, cycles reach Managed
// with a single launch.
TEST_F(Watchdog, PlanRefusalsLockHoldersAndBrokenRecordsBlockOnlyTheirCycle) {
  auto state = start();
  ASSERT_TRUE(state);
  plan_refusal = RecoveryBlockedReason::InsufficientMemory;
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::BlockedInsufficientMemory);
  plan_refusal.reset();

  {  // A live holder of the launch lock: start failed, its file kept.
    std::filesystem::create_directories(layout.lock().parent_path());
    auto holder = platform::acquire_exclusive_lock_file(layout.lock());
    ASSERT_TRUE(holder);
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::BlockedStartFailed);
    EXPECT_TRUE(std::filesystem::exists(layout.lock()));
  }
  EXPECT_EQ(cycle_until(*state, State::Managed), State::Managed);
  EXPECT_EQ(layout.serve_starts().size(), 1u);

  // The record changed on disk, then the server is killed: every cycle fails
  // its safety check, the file stays as it is, nothing is launched or audited.
  std::string changed = testing::read_text(layout.record());
  // Overwrites the first digit of startedAtUnixMs with 9; 19 is the length of the quoted key plus
  // the colon and the space. The record on disk then differs from the one the watchdog wrote.
  changed.replace(changed.find("\"startedAtUnixMs\": ") + 19, 1, "9");
  std::ofstream(layout.record(), std::ios::binary | std::ios::trunc) << changed;
  const auto audited = audit();
  ASSERT_EQ(::kill(static_cast<pid_t>(state->child->pid()), SIGKILL), 0);
  ASSERT_TRUE(testing::child_exited(*state->child)) << "the killed server did not end";
  // With the record altered and the server dead, every cycle blocks with SafetyCheckFailed:
  // nothing is relaunched, audited or rewritten.
  for (int i = 0; i < 3; ++i) {
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::BlockedSafetyCheckFailed);
  }
  EXPECT_EQ(testing::read_text(layout.record()), changed);
  EXPECT_EQ(layout.serve_starts().size(), 1u);
  EXPECT_EQ(audit(), audited);
}

TEST_F(Watchdog, RecordOfAForeignLiveProcessOrAVanishedModelIsForgotten) {
  ServerProcess stranger("/bin/sleep", {"30"});
  // The identity is built for a sleep process paired with our executable, model and endpoint, so
  // the record names a foreign live pid.
  auto identity = validate_process_identity(static_cast<std::uint32_t>(stranger.pid()),
                                            std::filesystem::canonical(layout.exe()),
                                            std::filesystem::canonical(layout.model()), {"127.0.0.1", layout.port});
  ASSERT_TRUE(identity);
  ASSERT_TRUE(write_managed_server_record(layout.record(), new_managed_server_record(*identity)));
  auto state = start();
  ASSERT_TRUE(state);
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::Starting);
  // The first cycle audits the triple as gone and launches a fresh server, leaving the stranger
  // running.
  EXPECT_EQ(audit(), (std::vector<std::string>{std::string(kAuditTripleGone), std::string(kAuditLaunchRequested)}));
  EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(stranger.pid()), 0ms));
  ASSERT_TRUE(testing::ends_within(10s, [&] { state.reset(); })) << "closing the state did not end the server";

  // A record whose model is gone is let go when the watchdog starts.
  std::filesystem::remove(layout.audit());
  std::filesystem::remove(layout.record());
  std::filesystem::copy_file(layout.model(), layout.data() / "old.gguf");
  auto old = validate_process_identity(static_cast<std::uint32_t>(stranger.pid()),
                                       std::filesystem::canonical(layout.exe()),
                                       std::filesystem::canonical(layout.data() / "old.gguf"),
                                       {"127.0.0.1", layout.port});
  ASSERT_TRUE(write_managed_server_record(layout.record(), new_managed_server_record(*old)));
  // Removing the copied model leaves the record pointing at a model that no longer exists.
  std::filesystem::remove(layout.data() / "old.gguf");
  state = start();
  ASSERT_TRUE(state);
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::Starting);
  EXPECT_EQ(audit().back(), kAuditLaunchRequested);
  // The cycle still launches: the new audit file holds two lines and ends with the launch request,
  // and the stranger again survives.
  EXPECT_EQ(audit().size(), 2u);
  EXPECT_FALSE(process_gone(static_cast<std::uint32_t>(stranger.pid()), 0ms));
  EXPECT_TRUE(testing::ends_within(10s, [&] { state.reset(); })) << "closing the state did not end the server";
}

TEST_F(Watchdog, HungRuntimeCostsBoundedTimePerCycle) {
  // probe_time_limit caps each query to the runtime. With --help hanging, every cycle blocks with
  // StartFailed instead of waiting, and no lock file is left behind.
  seams.launch.probe_time_limit = 300ms;
  layout.set_scenario(R"({"hangQueries":["--help"]})");
  auto state = start();
  ASSERT_TRUE(state);
  for (int i = 0; i < 2; ++i) {
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::BlockedStartFailed);
  }
  EXPECT_FALSE(std::filesystem::exists(layout.lock()));

  // A server that listens but never answers stays "starting"; no second launch.
  layout.set_scenario(R"({"hangServe":true})");
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::Starting);
  ASSERT_TRUE(state->child);
  // Waits longer than the 300 ms probe limit; the cycles after it must still neither relaunch nor
  // leave Starting.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 2; ++i) {
    runtime_watchdog_cycle(supervisor, *state, seams);
    EXPECT_EQ(phase(), State::Starting);
  }
  EXPECT_EQ(layout.wait_serve_starts(1).size(), 1u);
  EXPECT_TRUE(testing::ends_within(10s, [&] { state.reset(); })) << "closing the state did not end the hung server";
}

TEST_F(Watchdog, FloodedOutputNeverStallsTheServer) {
  // 100 MB of lines on standard output; on standard error a line that is not
  // UTF-8, a 10 MB line, then an error line whose token must still arrive.
  const std::string line(99, 'x');
  const std::string block(1024, 'a');
  // 1,048,576 repeats of a 100-byte line (99 x plus a newline) make the 100 MB of stdout. 10,240
  // repeats of 1,024 bytes, with no newline, make the 10 MB stderr line.
  layout.set_scenario(R"({"loadMs":0,"output":[)"
                      R"({"stream":"stdout","when":"afterBind","text":")" + line + R"(\n","repeat":1048576},)"
                      R"({"stream":"stderr","when":"afterBind","hex":"ff0a"},)"
                      R"({"stream":"stderr","when":"afterBind","text":")" + block + R"(","repeat":10240},)"
                      R"({"stream":"stderr","when":"afterBind","text":"\nCUDA error: launch failed\n"}]})");
  auto state = start();
  ASSERT_TRUE(state);
  // The flood must not keep the server from becoming Managed, and the cuda error line that follows
  // must still reach the diagnostics log.
  EXPECT_EQ(cycle_until(*state, State::Managed, 20s), State::Managed);
  const auto log = layout.data() / "logs" / "runtime-diagnostics.log";
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (testing::read_text(log).find("runtime_error=cuda") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(testing::read_text(log).find("runtime_error=cuda"), std::string::npos);
  // The flood causes no relaunch: one more cycle stays Managed with a single start.
  runtime_watchdog_cycle(supervisor, *state, seams);
  EXPECT_EQ(phase(), State::Managed);
  EXPECT_EQ(layout.serve_starts().size(), 1u);
  EXPECT_TRUE(testing::ends_within(10s, [&] { state.reset(); })) << "closing the state did not end the server";
}

}  // namespace
}  // namespace tolmak::supervision
