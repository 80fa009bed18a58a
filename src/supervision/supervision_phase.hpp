// The supervision phase the runtime watchdog publishes and the status reads.
// One byte under a lock; the watchdog is its only writer.
#pragma once

#include <cstdint>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "platform/supervised_process.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {

enum class RecoveryBlockedReason : std::uint8_t {
  InsufficientMemory = 0,
  PortOccupied = 1,
  SafetyCheckFailed = 2,
  StartFailed = 3,
};

// Phase bytes 0-3 are the blocked reasons; the rest are the named phases.
enum class SupervisionState : std::uint8_t {
  BlockedInsufficientMemory = 0,
  BlockedPortOccupied = 1,
  BlockedSafetyCheckFailed = 2,
  BlockedStartFailed = 3,
  Monitoring = 4,
  External = 5,
  Starting = 6,
  Managed = 7,
};

inline SupervisionState blocked(RecoveryBlockedReason reason) {
  return static_cast<SupervisionState>(static_cast<std::uint8_t>(reason));
}

// {"state":"recoveryBlocked","reason":"..."} or {"state":"monitoring"} and so on.
json::Ordered to_json(SupervisionState phase);

// Shared between the start-up, the watchdog and the status command. The
// settings are fixed at creation and read without the lock.
struct LocalRuntimeSupervisor {
  explicit LocalRuntimeSupervisor(SupervisionSettings fixed = {})
      : settings(fixed), phase(SupervisionState::Monitoring) {}
  LocalRuntimeSupervisor(const LocalRuntimeSupervisor&) = delete;
  LocalRuntimeSupervisor& operator=(const LocalRuntimeSupervisor&) = delete;

  const SupervisionSettings settings;
  Guarded<SupervisionState> phase;
  // The jobs of the servers the watchdog launched; the quit path ends them.
  const std::shared_ptr<platform::OpenJobs> open_jobs = std::make_shared<platform::OpenJobs>();
};

// Stores the phase; skipped when the lock was left broken.
void set_supervision_phase(LocalRuntimeSupervisor& supervisor, SupervisionState phase);
// Copies the phase; `Monitoring` when the lock was left broken.
SupervisionState read_supervision_phase(LocalRuntimeSupervisor& supervisor);

}  // namespace tolmak::supervision
