#include "supervision/runtime_watchdog.hpp"

#include <chrono>
#include <thread>

#include "platform/threads.hpp"

namespace tolmak::supervision {

void spawn_runtime_watchdog(const std::shared_ptr<LocalRuntimeSupervisor>& supervisor) {
  (void)platform::spawn_detached({"tolmak-runtime-watchdog", "tlk-rt-watchdog"}, [supervisor] {
    // Placeholder until the runtime supervision lands: the thread exists and
    // wakes once a period, but checks nothing and leaves the phase alone.
    for (;;) std::this_thread::sleep_for(supervisor->settings.watchdog_period);
  });
}

}  // namespace tolmak::supervision
