/*
 * Checks the supervision phase held by a LocalRuntimeSupervisor: the JSON form of each state and
 * blocked reason, the Monitoring default, the round trip of a written phase, and the behaviour
 * once the phase lock is broken by a holder that throws.
 */
#include "supervision/supervision_phase.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolmak::supervision {
namespace {

TEST(SupervisionPhase, EveryPhaseHasItsJsonForm) {
  const std::pair<SupervisionState, const char*> cases[] = {
      {blocked(RecoveryBlockedReason::InsufficientMemory), R"({"state":"recoveryBlocked","reason":"insufficientMemory"})"},
      {blocked(RecoveryBlockedReason::PortOccupied), R"({"state":"recoveryBlocked","reason":"portOccupied"})"},
      {blocked(RecoveryBlockedReason::SafetyCheckFailed), R"({"state":"recoveryBlocked","reason":"safetyCheckFailed"})"},
      {blocked(RecoveryBlockedReason::StartFailed), R"({"state":"recoveryBlocked","reason":"startFailed"})"},
      {SupervisionState::Monitoring, R"({"state":"monitoring"})"},
      {SupervisionState::External, R"({"state":"external"})"},
      {SupervisionState::Starting, R"({"state":"starting"})"},
      {SupervisionState::Managed, R"({"state":"managed"})"},
  };
  // Compared as compact JSON text, so member order and spacing are part of the expected form.
  for (const auto& [phase, text] : cases) EXPECT_EQ(json::dump_compact(to_json(phase)), text);
}

TEST(SupervisionPhase, StartsMonitoringAndStoresWhatTheWatchdogWrites) {
  LocalRuntimeSupervisor supervisor;
  EXPECT_EQ(read_supervision_phase(supervisor), SupervisionState::Monitoring);
  set_supervision_phase(supervisor, blocked(RecoveryBlockedReason::StartFailed));
  EXPECT_EQ(json::dump_compact(to_json(read_supervision_phase(supervisor))),
            R"({"state":"recoveryBlocked","reason":"startFailed"})");
}

TEST(SupervisionPhase, BrokenLockSkipsWritesAndReadsMonitoring) {
  LocalRuntimeSupervisor supervisor;
  set_supervision_phase(supervisor, SupervisionState::Managed);
  // Throwing while the guard is held is how this test breaks the phase lock.
  try {
    auto guard = supervisor.phase.lock();
    throw std::runtime_error("holder failed");
  } catch (...) {
  }
  set_supervision_phase(supervisor, SupervisionState::Starting);
  // Neither the Managed written before the break nor the Starting written after it is returned.
  EXPECT_EQ(read_supervision_phase(supervisor), SupervisionState::Monitoring);
}

}  // namespace
}  // namespace tolmak::supervision
