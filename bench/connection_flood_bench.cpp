// How a gateway under a desktop session's soft descriptor limit (1,024)
// answers while a local client without a key floods it with 2,000
// connections that reopen whatever the gateway ends: silent ones, and ones
// that each send a single byte. For each flood, the delay of /health on a
// new connection and of /v1/models on a pooled kept-alive connection.
// Prints figures beside their targets; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gateway/running_gateway.hpp"
#include "net/http_client.hpp"
#include "support/descriptor_pressure.hpp"
#include "support/raw_connection.hpp"
#include "support/scripted_http_server.hpp"

namespace {

using namespace tolmak;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::string_view kModels = R"({"object":"list","data":[{"id":"tolmak3.8-27b","object":"model"}]})";

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

struct Delays {
  std::vector<double> ms;  // sorted
  int failed = 0;
};

void print(const char* what, const Delays& d) {
  std::printf("  %-34s p50 %7.3f ms, p99 %7.3f ms, max %7.3f ms, %d failed  [target: every one within 1,000 ms]\n",
              what, percentile(d.ms, 0.5), percentile(d.ms, 0.99), d.ms.empty() ? -1.0 : d.ms.back(), d.failed);
}

}  // namespace

int main() {
  testing::ScopedSoftDescriptorLimit desktop(1024);
  if (!desktop.in_force()) {
    std::printf("the soft descriptor limit could not be lowered to 1,024\n");
    return 1;
  }
  testing::ScriptedHttpServer upstream{
      testing::answer_with(testing::http_response(200, "OK", {{"Content-Type", "application/json"}}, kModels))};
  gateway::GatewayConfig config;
  config.model_id = "tolmak3.8-27b";
  config.port = testing::ScriptedHttpServer::unused_port();
  config.upstream_port = upstream.port();
  config.allow_custom_upstream_port = true;
  auto started = gateway::start_gateway(config);
  if (!started) {
    std::printf("the gateway did not start\n");
    return 1;
  }
  const std::uint16_t port = config.port;
  const std::string models = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::printf("soft descriptor limit 1,024; the gateway's connection cap is below it by its reserve\n");

  for (const char* first_bytes : {"", "G"}) {
    std::printf("2,000 reopening connections that send %s:\n", *first_bytes ? "one byte" : "nothing");
    std::vector<std::unique_ptr<testing::RawConnection>> pooled;
    for (int i = 0; i < 5; ++i) {
      pooled.push_back(std::make_unique<testing::RawConnection>(port));
      pooled.back()->send(models);
      pooled.back()->read_response(5s);
    }
    testing::ConnectionFlood flood({.port = port, .connections = 2000, .first_bytes = first_bytes});
    if (!flood.wait_opened(60s)) {
      std::printf("  the flood did not open its connections\n");
      continue;
    }
    std::this_thread::sleep_for(1s);
    Delays health;
    Delays kept;
    net::HttpRequest request;
    request.port = port;
    request.target = "/health";
    net::ExchangeOptions options;
    options.timeout = 5s;
    for (int i = 0; i < 200; ++i) {
      auto t = Steady::now();
      auto answer = net::exchange(request, options);
      if (answer && answer->status == 200) {
        health.ms.push_back(Ms(Steady::now() - t).count());
      } else {
        ++health.failed;
      }
      auto& c = *pooled[static_cast<std::size_t>(i) % pooled.size()];
      t = Steady::now();
      if (c.send(models) && c.read_response(5s).starts_with("HTTP/1.1 200")) {
        kept.ms.push_back(Ms(Steady::now() - t).count());
      } else {
        ++kept.failed;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::sort(health.ms.begin(), health.ms.end());
    std::sort(kept.ms.begin(), kept.ms.end());
    print("/health on a new connection:", health);
    print("/v1/models on a pooled connection:", kept);
  }
  return 0;
}
