// The protected gateway watchdog's starter: one detached thread for the life
// of the process, holding its own handle to the shared gateway state.
#pragma once

#include <memory>

#include "gateway/gateway_state.hpp"

namespace tolmak::gateway {

// Starts the thread `tolmak-protected-gateway-watchdog`. A thread that cannot
// be created is dropped without a trace.
void spawn_gateway_watchdog(const std::shared_ptr<GatewayRuntimeState>& state);

}  // namespace tolmak::gateway
