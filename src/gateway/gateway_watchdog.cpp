#include "gateway/gateway_watchdog.hpp"

#include "gateway/gateway_commands.hpp"
#include "platform/threads.hpp"

namespace tolmak::gateway {

// Starts the watchdog loop on a detached, named thread; the lambda holds its own copy of the
// shared_ptr, which keeps the state alive.
void spawn_gateway_watchdog(const std::shared_ptr<GatewayRuntimeState>& state) {
  (void)platform::spawn_detached({"tolmak-protected-gateway-watchdog", "tlk-gw-watchdog"},
                                 [state] { run_gateway_watchdog_loop(state); });
}

}  // namespace tolmak::gateway
