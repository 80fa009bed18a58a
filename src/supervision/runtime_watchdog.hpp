// The runtime watchdog's starter: one detached thread for the life of the
// process, holding its own handle to the shared supervisor.
#pragma once

#include <memory>

#include "supervision/supervision_phase.hpp"

namespace tolmak::supervision {

// Starts the thread `tolmak-runtime-watchdog`. A thread that cannot be
// created is dropped without a trace; the program runs on without it.
void spawn_runtime_watchdog(const std::shared_ptr<LocalRuntimeSupervisor>& supervisor);

}  // namespace tolmak::supervision
