// A server answering on worker threads of its own, as the gateway's workers
// would: its receiving loop hands each request to a handler on a new thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "net/http_server.hpp"

namespace tolmak::testing {

// Owns the server, its receiving thread and every handler's thread; all are
// joined when it goes. A server that could not bind fails the test and has
// port 0.
class TestServer {
 public:
  using Handler = std::function<void(std::unique_ptr<net::ServerRequest>)>;

  explicit TestServer(Handler handler, net::HttpServerLimits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Handler handler_;
  std::unique_ptr<net::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::thread> workers_;  // the loop's own until it has ended
};

}  // namespace tolmak::testing
