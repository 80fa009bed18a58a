/*
 * Turns the supervision phase into JSON and reads or writes it through the supervisor's Guarded
 * lock. The four blocked values share the state recoveryBlocked and differ only in reason; each
 * other value maps to one state name. A broken lock makes a write a no-op and makes a read fall
 * back to Monitoring.
 */
#include "supervision/supervision_phase.hpp"

namespace tolmak::supervision {

json::Ordered to_json(SupervisionState phase) {
  json::Ordered o = json::Ordered::object();
  auto blocked_with = [&](const char* reason) {
    o["state"] = "recoveryBlocked";
    o["reason"] = reason;
  };
  switch (phase) {
    case SupervisionState::BlockedInsufficientMemory: blocked_with("insufficientMemory"); break;
    case SupervisionState::BlockedPortOccupied: blocked_with("portOccupied"); break;
    case SupervisionState::BlockedSafetyCheckFailed: blocked_with("safetyCheckFailed"); break;
    case SupervisionState::BlockedStartFailed: blocked_with("startFailed"); break;
    case SupervisionState::Monitoring: o["state"] = "monitoring"; break;
    case SupervisionState::External: o["state"] = "external"; break;
    case SupervisionState::Starting: o["state"] = "starting"; break;
    case SupervisionState::Managed: o["state"] = "managed"; break;
  }
  return o;
}

void set_supervision_phase(LocalRuntimeSupervisor& supervisor, SupervisionState phase) {
  // The guard lives only for this statement, so the lock is held just for the assignment.
  if (auto guard = supervisor.phase.lock()) **guard = phase;
}

SupervisionState read_supervision_phase(LocalRuntimeSupervisor& supervisor) {
  auto guard = supervisor.phase.lock();
  if (!guard) return SupervisionState::Monitoring;
  return **guard;
}

}  // namespace tolmak::supervision
