/*
 * Reads, replaces and edits the shared status only while holding its lock, so a reader gets one
 * whole status.
 */
#include "provisioning/setup_state.hpp"

namespace tolmak::provisioning {

SetupStatus setup_status(SetupRuntimeState& state) {
  auto guard = state.status.lock();
  if (!guard) return unreadable_setup_status();
  return **guard;
}

void publish_setup_status(SetupRuntimeState& state, SetupStatus status) {
  auto guard = state.status.lock();
  if (!guard) return;
  **guard = std::move(status);
}

SetupStatus setup_pause(SetupRuntimeState& state) {
  if (!setup_status(state).can_pause) return setup_status(state);
  // The flag is set before can_pause is cleared, so a second pause call returns at the check
  // above.
  state.pause_requested.store(1);
  if (auto guard = state.status.lock()) {
    (*guard)->can_pause = false;
    (*guard)->message = "正在安全暂停下载…";
  }
  return setup_status(state);
}

}  // namespace tolmak::provisioning
