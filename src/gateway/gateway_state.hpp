// GatewayRuntimeState: holds the running gateway, if any, under a lock.
// Created once at start-up with no gateway; shared by reference between the
// gateway commands and the gateway watchdog for the life of the process.
#pragma once

#include <memory>

#include "common/guarded.hpp"

namespace tolmak::gateway {

struct RunningGateway;  // the listener and its workers

struct GatewayRuntimeState {
  GatewayRuntimeState() = default;
  GatewayRuntimeState(const GatewayRuntimeState&) = delete;
  GatewayRuntimeState& operator=(const GatewayRuntimeState&) = delete;

  Guarded<std::shared_ptr<RunningGateway>> running;
};

}  // namespace tolmak::gateway
