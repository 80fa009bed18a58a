#include "gateway/gateway_watchdog.hpp"

#include <chrono>
#include <thread>

#include "platform/threads.hpp"

namespace tolmak::gateway {

void spawn_gateway_watchdog(const std::shared_ptr<GatewayRuntimeState>& state) {
  (void)platform::spawn_detached({"tolmak-protected-gateway-watchdog", "tlk-gw-watchdog"}, [state] {
    // Placeholder until the gateway lands: the thread exists and wakes every
    // 2 seconds, but starts and replaces nothing yet.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(2));
  });
}

}  // namespace tolmak::gateway
