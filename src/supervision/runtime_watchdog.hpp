// The runtime watchdog: one detached thread for the life of the process that
// checks the machine and the data directory once, then keeps the product's
// own llama-server running on 127.0.0.1:<runtime port> — it asks /health and
// the ownership check each period, launches when no server of ours is there,
// and publishes what it found as the supervision phase. It alone owns its
// ManagedServerState; nothing else writes the phase.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "platform/data_dir.hpp"
#include "supervision/launch_plan.hpp"
#include "supervision/managed_record.hpp"
#include "supervision/server_launch.hpp"
#include "supervision/supervision_phase.hpp"

namespace tolmak::supervision {

inline constexpr std::uint64_t kGateVramBytes = 20ull << 30;
inline constexpr std::uint64_t kGateMemoryBytes = 16ull << 30;

// What the machine gate reads of the machine probe.
struct MachineGateFacts {
  struct Gpu {
    std::string source;  // contains "nvidia-smi" when that tool reported the GPU
    std::optional<std::uint64_t> dedicated_vram_bytes;
  };
  std::uint64_t total_memory_bytes = 0;
  std::vector<Gpu> gpus;
};

// An NVIDIA GPU known to nvidia-smi with at least 20 GiB of its own memory,
// and at least 16 GiB of system memory.
bool passes_machine_gate(const MachineGateFacts& facts);

// What the watchdog asks of the rest of the program. The shell supplies the
// machine probe, the data base and the product's plan; tests replace any of them.
struct RuntimeWatchdogSeams {
  std::function<MachineGateFacts()> probe_machine;  // afresh on each call
  platform::AppDataBaseSource app_data_base;          // asked by the start checks
  std::function<std::expected<LaunchPlan, RecoveryBlockedReason>()> plan;
  LaunchSteps launch;  // its attach_job is bound to the supervisor's open jobs when left default
  const Clock* clock = &system_clock();
};

// The three start checks: the machine gate, the data directory, the record.
// On a failure the phase becomes safetyCheckFailed and nothing is returned.
std::optional<ManagedServerState> start_runtime_watchdog(LocalRuntimeSupervisor& supervisor,
                                                         const RuntimeWatchdogSeams& seams);

// One check: /health, the ownership check, the phase, and a launch when no
// server of ours is there.
void runtime_watchdog_cycle(LocalRuntimeSupervisor& supervisor, ManagedServerState& state,
                            const RuntimeWatchdogSeams& seams);

// The thread body: returns only when a start check fails. A cycle that
// throws is reported on stderr in one line and the next cycle runs.
void runtime_watchdog_loop(const std::shared_ptr<LocalRuntimeSupervisor>& supervisor, RuntimeWatchdogSeams seams);

// Starts the thread `tolmak-runtime-watchdog`. A thread that cannot be
// created is dropped without a trace; the program runs on without it.
void spawn_runtime_watchdog(const std::shared_ptr<LocalRuntimeSupervisor>& supervisor, RuntimeWatchdogSeams seams);

}  // namespace tolmak::supervision
