/*
 * Keeps the product's own llama-server running from one thread. A start pass checks the machine
 * gate, resolves the configuration directory and opens the managed-server state, whose record and
 * audit log sit side by side in that directory. After that, each cycle probes health on the
 * runtime port, runs the ownership check and publishes one supervision phase. When nothing answers
 * and the check finds no record of ours, the cycle asks the seams for a launch plan and hands it
 * to launch_managed_server. The loop creates the state once and passes it by reference to every
 * cycle, while the shared supervisor only has its phase written here.
 */
#include "supervision/runtime_watchdog.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include "config/configuration_paths.hpp"
#include "platform/threads.hpp"
#include "supervision/port_ownership.hpp"
#include "supervision/runtime_probes.hpp"

namespace tolmak::supervision {
namespace {

using Check = ManagedServerCheck::Kind;

void plan_and_launch(LocalRuntimeSupervisor& supervisor, ManagedServerState& state,
                     const RuntimeWatchdogSeams& seams) {
  // A plan error is already a RecoveryBlockedReason, so it becomes the blocked phase as it is and
  // nothing is launched.
  auto plan = seams.plan();
  if (!plan) {
    set_supervision_phase(supervisor, blocked(plan.error()));
    return;
  }
  // This is a copy, so filling in attach_job leaves the caller's seams untouched. The lambda
  // captures the shared open_jobs pointer so that the job is listed where the supervisor keeps the
  // launched servers' jobs.
  LaunchSteps steps = seams.launch;
  if (!steps.attach_job) {
    steps.attach_job = [jobs = supervisor.open_jobs](SpawnedServer& child) {
      return attach_kill_on_close_job(child, jobs);
    };
  }
  // Success means the child is spawned, bound to a job and recorded. The phase is Starting rather
  // than Managed; a later cycle publishes Managed once the ownership check reports
  // OwnedAndHealthy.
  auto launched = launch_managed_server(state, *plan, steps, *seams.clock);
  if (launched) {
    set_supervision_phase(supervisor, SupervisionState::Starting);
    return;
  }
  // Only PortOccupied is kept apart. Every other launch error reads as startFailed, including a
  // held lock, a failed probe, spawn, job or record write.
  set_supervision_phase(supervisor, blocked(launched.error().kind == ManagedRuntimeErrorKind::PortOccupied
                                                ? RecoveryBlockedReason::PortOccupied
                                                : RecoveryBlockedReason::StartFailed));
}

// A cycle that throws must not end the thread: the servers it launched die
// with it, and the phase would stay where the cycle left it. One line says
// why, and the next cycle decides afresh.
void contained_cycle(LocalRuntimeSupervisor& supervisor, ManagedServerState& state, const RuntimeWatchdogSeams& seams) {
  try {
    runtime_watchdog_cycle(supervisor, state, seams);
  } catch (const std::exception& e) {
    // The phase is left at whatever the failed cycle last stored until the next cycle overwrites
    // it.
    std::fprintf(stderr, "tolmak-runtime-watchdog: cycle failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tolmak-runtime-watchdog: cycle failed: unknown exception\n");
  }
}

}  // namespace

// Both conditions must hold. Memory below kGateMemoryBytes fails at once; after that, at least one
// GPU must have a source containing the searched tool name and a known dedicated VRAM of at least
// kGateVramBytes. A GPU whose dedicated_vram_bytes is empty never counts. For example, 32 GiB of
// memory with one 24 GiB card from that tool passes, while the same card with unknown VRAM fails.
bool passes_machine_gate(const MachineGateFacts& facts) {
  if (facts.total_memory_bytes < kGateMemoryBytes) return false;
  for (const auto& gpu : facts.gpus) {
    if (gpu.source.find("nvidia-smi") != std::string::npos && gpu.dedicated_vram_bytes &&
        *gpu.dedicated_vram_bytes >= kGateVramBytes) {
      return true;
    }
  }
  return false;
}

std::optional<ManagedServerState> start_runtime_watchdog(LocalRuntimeSupervisor& supervisor,
                                                         const RuntimeWatchdogSeams& seams) {
  // Every start-check failure publishes the same safetyCheckFailed phase; which check failed is
  // not kept.
  const auto refuse = [&supervisor] {
    set_supervision_phase(supervisor, blocked(RecoveryBlockedReason::SafetyCheckFailed));
    return std::nullopt;
  };
  // The machine probe runs once here, not per cycle, so a machine that fails the gate never enters
  // the loop.
  if (!passes_machine_gate(seams.probe_machine())) return refuse();
  auto paths = config::resolve_configuration_paths(seams.app_data_base);
  if (!paths) return refuse();
  auto state = open_managed_server_state(paths->config_directory / "managed-runtime.v1.json",
                                         paths->config_directory / "managed-runtime.v1.audit.log");
  // A state that cannot be opened also refuses; no cycle runs without one.
  if (!state) return refuse();
  return std::move(*state);
}

void runtime_watchdog_cycle(LocalRuntimeSupervisor& supervisor, ManagedServerState& state,
                            const RuntimeWatchdogSeams& seams) {
  // Health is probed before the ownership result is looked at. An answering port is therefore
  // classified even when the check itself failed: it reads as External and never leads to a
  // launch.
  const bool online = probe_runtime_health(supervisor.settings.runtime_port) == EngineState::Online;
  auto check = check_managed_server(state);
  if (online) {
    // Whatever answers and is not ours is somebody else's: never launch over it.
    const bool ours = check && check->kind == Check::OwnedAndHealthy;
    set_supervision_phase(supervisor, ours ? SupervisionState::Managed : SupervisionState::External);
    return;
  }
  // Offline with no usable ownership answer: the cycle blocks rather than launch. The next cycle
  // checks again from scratch.
  if (!check) {
    set_supervision_phase(supervisor, blocked(RecoveryBlockedReason::SafetyCheckFailed));
    return;
  }
  switch (check->kind) {
    // The record says ours and healthy although the health probe failed this time, so the phase
    // stays Managed and nothing is relaunched.
    case Check::OwnedAndHealthy:
      set_supervision_phase(supervisor, SupervisionState::Managed);
      return;
    // Ours but not serving: the cycle waits instead of starting a second server, which
    // launch_managed_server would refuse with ManagedServerRunning anyway.
    case Check::OwnedNotServing:
      set_supervision_phase(supervisor, SupervisionState::Starting);
      return;
    // Starting is published before plan_and_launch so the status shows it during the probe and
    // spawn. plan_and_launch overwrites it with a blocked phase on failure.
    case Check::NoRecord:
    case Check::RecordDropped:
      set_supervision_phase(supervisor, SupervisionState::Starting);
      plan_and_launch(supervisor, state, seams);
      return;
  }
}

// The shared_ptr keeps the supervisor alive for this thread. After a successful start the loop
// never returns.
void runtime_watchdog_loop(const std::shared_ptr<LocalRuntimeSupervisor>& supervisor, RuntimeWatchdogSeams seams) {
  auto state = start_runtime_watchdog(*supervisor, seams);
  if (!state) return;
  for (;;) {
    contained_cycle(*supervisor, *state, seams);
    // The sleep comes after each cycle, so the first cycle runs at once and each period is the
    // cycle's own time plus watchdog_period.
    std::this_thread::sleep_for(supervisor->settings.watchdog_period);
  }
}

// The lambda copies the shared_ptr and takes the seams by move, so the detached thread owns
// everything it uses once this returns. The spawn result is discarded.
void spawn_runtime_watchdog(const std::shared_ptr<LocalRuntimeSupervisor>& supervisor, RuntimeWatchdogSeams seams) {
  // The servers it launches die with this thread (their death signal is
  // bound to it), and it lives as long as the process.
  (void)platform::spawn_detached({"tolmak-runtime-watchdog", "tlk-rt-watchdog"},
                                 [supervisor, seams = std::move(seams)] { runtime_watchdog_loop(supervisor, seams); });
}

}  // namespace tolmak::supervision
