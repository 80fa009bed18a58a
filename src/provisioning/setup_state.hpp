// SetupRuntimeState: the shared first-run setup state. The status sits under
// a lock that is held only to copy or edit it; the pause request and the busy
// flag are atomics read without the lock. Created once at start-up and shared
// by reference with the setup thread for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/guarded.hpp"
#include "provisioning/setup_status.hpp"

namespace tolmak::provisioning {

struct SetupRuntimeState {
  SetupRuntimeState() : status(initial_setup_status()) {}
  SetupRuntimeState(const SetupRuntimeState&) = delete;
  SetupRuntimeState& operator=(const SetupRuntimeState&) = delete;

  Guarded<SetupStatus> status;
  std::atomic<std::uint8_t> pause_requested{0};
  std::atomic<std::uint8_t> busy{0};
};

// A copy of the current status; the unreadable status when the lock is broken.
SetupStatus setup_status(SetupRuntimeState& state);
// Replaces the whole status; dropped when the lock is broken.
void publish_setup_status(SetupRuntimeState& state, SetupStatus status);
// Asks a running download to pause (only while a download can pause).
SetupStatus setup_pause(SetupRuntimeState& state);

}  // namespace tolmak::provisioning
