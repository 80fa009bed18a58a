/*
 * Binds a server on a port the system picks, then a loop thread polls for a request every 50 ms
 * and starts a new thread running the handler for each one; a receive error ends the loop.
 */
#include "net/support/test_server.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tolmak::testing {

TestServer::TestServer(Handler handler, net::HttpServerLimits limits) : handler_(std::move(handler)) {
  auto bound = net::HttpServer::bind(0, limits);
  EXPECT_TRUE(bound.has_value());
  if (!bound) return;
  server_ = std::move(*bound);
  port_ = server_->port();
  loop_ = std::thread([this] {
    while (!stop_) {
      auto request = server_->receive(std::chrono::milliseconds(50));
      if (!request) return;
      if (!*request) continue;
      workers_.emplace_back([this, r = std::move(*request)]() mutable { handler_(std::move(r)); });
    }
  });
}

TestServer::~TestServer() {
  stop_ = true;
  // The loop is joined first, as it alone appends to workers_.
  if (loop_.joinable()) loop_.join();
  for (auto& w : workers_) w.join();
}

}  // namespace tolmak::testing
