#include "gateway/running_gateway.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "gateway/gateway_request.hpp"
#include "gateway/gateway_response.hpp"

namespace tolmak::gateway {
namespace {

// FIFO of received requests between the listener (the only sender) and the
// workers. Closing lets the workers drain what is queued and then end.
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  // Takes the request only when there is room.
  bool try_push(std::unique_ptr<net::ServerRequest>& request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(request));
    }
    ready_.notify_one();
    return true;
  }

  // The next request; null once the queue is closed and empty.
  std::unique_ptr<net::ServerRequest> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return nullptr;
    auto request = std::move(items_.front());
    items_.pop_front();
    return request;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<net::ServerRequest>> items_;  // guarded by mutex_
  bool closed_ = false;                                    // guarded by mutex_
};

void run_gateway_request_worker(const GatewayConfig& config, RequestQueue& queue) {
  while (auto request = queue.pop()) handle_gateway_request(*request, config);
}

// The listener thread's body. `server` is released (closing the listening
// socket) before the thread ends.
void run_gateway_listener(std::shared_ptr<net::HttpServer>& server, const GatewayConfig& config,
                          const std::atomic<bool>& stop_requested, const std::shared_ptr<GatewayLiveness>& liveness,
                          std::chrono::milliseconds poll_wait) {
  auto queue = std::make_shared<RequestQueue>(kRequestQueueCapacity);
  int started = 0;
  for (int i = 0; i < kRequestWorkers; ++i) {
    const std::string index = std::to_string(i);
    const bool spawned = platform::spawn_detached({"tolmak-local-gateway-request-" + index, "tlk-gw-req-" + index},
                                                  [config, queue, liveness] {
                                                    run_gateway_request_worker(config, *queue);
                                                    liveness->workers_running.fetch_sub(1);
                                                  });
    if (spawned) {
      ++started;
    } else {
      liveness->workers_running.fetch_sub(1);
    }
  }
  if (started > 0) {
    while (!stop_requested.load()) {
      auto received = server->receive(poll_wait);
      if (!received) break;  // the server failed: as if stopped
      if (!*received) continue;
      if (queue->try_push(*received)) continue;
      // The busy answer checks no key, but a client that showed one this
      // gateway accepted keeps the standing of a trusted connection.
      if (config.auth && config.auth->accepted.presented_by((*received)->headers())) {
        (*received)->trust_connection();
      }
      const Face face = request_face(request_path((*received)->target()));
      (*received)->respond(route_error_response(503, "gateway_busy", face));
    }
  }
  queue->close();
  server.reset();
  liveness->listener_running.store(false);
}

}  // namespace

RunningGateway::~RunningGateway() { stop_gateway(*this); }

std::expected<std::unique_ptr<RunningGateway>, GatewayStartError> start_gateway(GatewayConfig config,
                                                                           const GatewayServerOptions& options) {
  if (config.port == 0) return std::unexpected(GatewayStartError::PortZero);
  if (config.port == kReservedPort) return std::unexpected(GatewayStartError::ReservedPort);
  if (config.upstream_port == 0) return std::unexpected(GatewayStartError::PortZero);
  if (config.upstream_port == kReservedPort) return std::unexpected(GatewayStartError::ReservedPort);
  if (config.port == config.upstream_port) return std::unexpected(GatewayStartError::PortEqualsUpstream);
  if (!config.allow_custom_upstream_port && config.upstream_port != kUpstreamPort) {
    return std::unexpected(GatewayStartError::UpstreamPortNotAllowed);
  }
  if (invalid_model_id(config.model_id)) return std::unexpected(GatewayStartError::InvalidModelId);

  // Each worker holds a connection to the local runtime besides its
  // client's: the server leaves descriptors for those too.
  net::HttpServerLimits limits = options.limits;
  limits.reserved_descriptors += kRequestWorkers;
  // Without key protection no client can be told apart: all are trusted.
  limits.every_client_trusted = !config.auth;
  auto server = net::HttpServer::bind(config.port, limits);
  if (!server) {
    return std::unexpected(server.error() == net::ServerBindError::AddressInUse ? GatewayStartError::AddressInUse
                                                                                 : GatewayStartError::ListenerSetupFailed);
  }
  auto running = std::make_unique<RunningGateway>();
  running->stop_requested = std::make_shared<std::atomic<bool>>(false);
  running->liveness = std::make_shared<GatewayLiveness>();
  auto listener = platform::spawn_joinable(
      {"tolmak-local-gateway-http", "tlk-gw-http"},
      [server = std::shared_ptr<net::HttpServer>(std::move(*server)), config, stop = running->stop_requested,
       liveness = running->liveness, wait = options.poll_wait]() mutable {
        run_gateway_listener(server, config, *stop, liveness, wait);
      });
  // A thread that could not start took the server with it: the port is free again.
  if (!listener) return std::unexpected(GatewayStartError::ListenerSpawnFailed);
  running->listener = std::move(*listener);
  running->config = std::move(config);
  return running;
}

void stop_gateway(RunningGateway& running) {
  if (running.stop_requested) running.stop_requested->store(true);
  if (running.listener) {
    running.listener->join();
    running.listener.reset();
  }
}

void drop_running_gateway(std::unique_ptr<RunningGateway> running) { running.reset(); }

bool gateway_serving(const RunningGateway& running) {
  return running.liveness && running.liveness->listener_running.load() &&
         running.liveness->workers_running.load() > 0;
}

}  // namespace tolmak::gateway
