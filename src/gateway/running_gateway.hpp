// Starting and stopping one gateway instance: the checks of its
// configuration, the HTTP server on 127.0.0.1, the listener thread
// `tolmak-local-gateway-http` with a queue of 16 requests served by four
// workers `tolmak-local-gateway-request-{0..3}`, and the busy answer.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "gateway/gateway_config.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http_server.hpp"
#include "platform/threads.hpp"

namespace tolmak::gateway {

inline constexpr std::size_t kRequestQueueCapacity = 16;
inline constexpr int kRequestWorkers = 4;

struct GatewayServerOptions {
  net::HttpServerLimits limits;
  std::chrono::milliseconds poll_wait{200};  // the longest a stop waits for the listener
};

// Whether the listener and at least one worker still run (shared with them).
// Counted from the start as if every worker ran; a worker that cannot be
// started or that ends takes itself off.
struct GatewayLiveness {
  std::atomic<bool> listener_running{true};
  std::atomic<int> workers_running{kRequestWorkers};
};

// The handle of a started gateway; owned by one holder. Destroying it stops
// the gateway as stop_gateway does (waits for the listener once).
struct RunningGateway {
  RunningGateway() = default;
  RunningGateway(const RunningGateway&) = delete;
  RunningGateway& operator=(const RunningGateway&) = delete;
  ~RunningGateway();

  GatewayConfig config;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::optional<platform::JoinableThread> listener;  // emptied once waited for
  std::shared_ptr<GatewayLiveness> liveness;
};

// Checks the configuration (PortZero to InvalidModelId), binds the server
// (AddressInUse, ListenerSetupFailed) and starts the listener
// (ListenerSpawnFailed). Nothing is held after a failure.
std::expected<std::unique_ptr<RunningGateway>, GatewayStartError> start_gateway(GatewayConfig config,
                                                                           const GatewayServerOptions& options = {});

// Asks the listener to stop and waits for it; queued and in-flight requests
// are still answered by the workers, which are not waited for.
void stop_gateway(RunningGateway& running);

// Releases the handle, stopping the gateway first.
void drop_running_gateway(std::unique_ptr<RunningGateway> running);

// False once the listener has ended or every worker has: nothing answers
// on the port any more.
bool gateway_serving(const RunningGateway& running);

}  // namespace tolmak::gateway
