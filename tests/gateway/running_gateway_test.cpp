// Starting, stopping and saturating a gateway instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "gateway/running_gateway.hpp"
#include "gateway/support/gateway_fixture.hpp"
#include "platform/threads.hpp"
#include "support/raw_connection.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::gateway {
namespace {

using namespace std::chrono_literals;
using testing::GatewayFixture;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::RawConnection;
using tolmak::testing::ScriptedHttpServer;
namespace step = tolmak::testing::step;

// The two 503 bodies a saturated gateway sends. Only an exact /v1/messages path, even with a
// query, gets the Anthropic form; a trailing slash or uppercase V gets the OpenAI form.
const std::string kBusyOpenAi =
    R"({"error":{"code":"gateway_busy","message":"The requested route is unavailable.","type":"invalid_request_error"}})";
const std::string kBusyAnthropic =
    R"({"error":{"message":"The requested route is unavailable.","type":"invalid_request_error"},"type":"error"})";

// allow_custom defaults to false, so a config pointing at a port such as 18085 is refused with
// UpstreamPortNotAllowed. Tests with a scripted upstream on an arbitrary port pass true.
GatewayConfig config_with(std::uint16_t port, std::uint16_t upstream, std::string model = "tolmak3.8-27b",
                          bool allow_custom = false) {
  GatewayConfig config;
  config.model_id = std::move(model);
  config.port = port;
  config.upstream_port = upstream;
  config.allow_custom_upstream_port = allow_custom;
  return config;
}

TEST(GatewayStart, ChecksTheConfigurationBeforeBinding) {
  // An OS-chosen free port makes each case below fail only for the rule it targets, not for a busy
  // address.
  const std::uint16_t free = testing::free_port();
  struct Case {
    GatewayConfig config;
    GatewayStartError kind;
  } cases[] = {
      {config_with(0, 18081), GatewayStartError::PortZero},
      {config_with(18080, 18081), GatewayStartError::ReservedPort},
      {config_with(free, 0), GatewayStartError::PortZero},
      {config_with(free, 18080), GatewayStartError::ReservedPort},
      {config_with(18081, 18081), GatewayStartError::PortEqualsUpstream},
      {config_with(free, 18085), GatewayStartError::UpstreamPortNotAllowed},
      {config_with(free, 18081, "   "), GatewayStartError::InvalidModelId},
      {config_with(free, 18081, std::string(129, 'm')), GatewayStartError::InvalidModelId},
  };
  // Ports are checked before the model id, and each case breaks one rule.
  for (auto& test : cases) {
    auto started = start_gateway(test.config);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), test.kind);
  }
  // 128 characters is accepted while 129 is refused, which fixes the length bound.
  auto accepted = start_gateway(config_with(free, 18081, std::string(128, 'm')));
  EXPECT_TRUE(accepted.has_value());

  // protected_gateway_config takes only a model and a port; the successful case shows it fixes the
  // upstream at 18081 and leaves auth unset.
  struct ConfigCase {
    std::uint16_t port;
    std::string model;
    std::optional<GatewayStartError> kind;
  } config_cases[] = {
      {0, "m", GatewayStartError::PortZero},
      {18081, "m", GatewayStartError::PortEqualsUpstream},
      {18080, "m", GatewayStartError::ReservedPort},
      {18082, "\xE3\x80\x80 ", GatewayStartError::InvalidModelId},
      {18082, "tolmak3.8-27b", std::nullopt},
  };
  for (auto& test : config_cases) {
    auto config = protected_gateway_config(test.model, test.port);
    // has_value must be true exactly when no error kind is expected; the port is streamed to
    // identify the failing case.
    EXPECT_EQ(config.has_value(), !test.kind) << test.port;
    if (test.kind) {
      EXPECT_EQ(config.error(), *test.kind);
    } else {
      EXPECT_EQ(config->upstream_port, 18081);
      EXPECT_FALSE(config->auth);
    }
  }
}

TEST(GatewayStart, APortInUseFailsAndStopFreesThePortAtOnce) {
  ScriptedHttpServer upstream{answer_with(http_response(200, "OK", {}, "ok"))};
  const std::uint16_t port = testing::free_port();
  // allow_custom is true because the scripted upstream listens on an arbitrary port.
  auto first = start_gateway(config_with(port, upstream.port(), "m", true));
  ASSERT_TRUE(first.has_value());
  auto second = start_gateway(config_with(port, upstream.port(), "m", true));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), GatewayStartError::AddressInUse);

  std::this_thread::sleep_for(200ms);  // the listener starts the workers
  // The listener thread and worker names 0 and 3 are expected, consistent with four numbered
  // workers.
  const auto names = platform::started_thread_names();
  for (const char* name : {"tolmak-local-gateway-http", "tolmak-local-gateway-request-0",
                           "tolmak-local-gateway-request-3"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }

  const auto before = std::chrono::steady_clock::now();
  stop_gateway(**first);
  // Stop must not wait on idle workers or lingering sockets; anything slower than 250ms fails.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
  EXPECT_FALSE((*first)->listener.has_value());
  EXPECT_FALSE(gateway_serving(**first));
  // Restarting on the same port right after stop shows the listening socket is already released.
  auto again = start_gateway(config_with(port, upstream.port(), "m", true));
  EXPECT_TRUE(again.has_value());
  first->reset();  // the release after a stop does not wait again
}

// Sends the head of a request whose 2-byte body is held back, so a worker
// that takes it waits in the body read.
std::unique_ptr<RawConnection> held_request(std::uint16_t port) {
  // The head promises 2 body bytes and sends none, so whichever worker takes it blocks reading the
  // body until the test sends "{}".
  auto c = std::make_unique<RawConnection>(port);
  c->send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Length: 2\r\n\r\n");
  return c;
}

class GatewaySaturation : public GatewayFixture {
 protected:
  // Held requests in the four workers (once they run), then 16 in the queue.
  std::vector<std::unique_ptr<RawConnection>> saturate() {
    // The first 300ms lets the four workers take the first four requests, so the next sixteen fill
    // the queue, and the second pause lets them be queued before the test goes on.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) held.push_back(held_request(port_));
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 16; ++i) held.push_back(held_request(port_));
    std::this_thread::sleep_for(300ms);
    return held;
  }
};

TEST_F(GatewaySaturation, TheTwentyFirstRequestIsBusyAtOnceAndTheRestAreAnswered) {
  start(testing::free_port(), false);
  auto held = saturate();

  struct Case {
    const char* target;
    const std::string& body;
  } cases[] = {
      {"/v1/messages?x=1", kBusyAnthropic},
      {"/v1/messages/", kBusyOpenAi},
      {"/V1/messages", kBusyOpenAi},
      {"/v1/chat/completions", kBusyOpenAi},
  };
  for (const Case& test : cases) {
    const auto before = std::chrono::steady_clock::now();
    // This is the twenty-first request, which finds every worker and queue slot taken.
    auto answer = call("POST", test.target, {}, "{}");
    ASSERT_TRUE(answer.has_value()) << test.target;
    // The busy answer must come from the accept path at once, not after a worker frees up.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(answer->status, 503u) << test.target;
    EXPECT_EQ(answer->body, test.body) << test.target;
  }
  // Sending the bodies releases all twenty held requests, and each must still be answered.
  for (auto& c : held) c->send("{}");
  for (auto& c : held) {
    const std::string answer = c->read_response(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;  // "{}" is no chat request
  }
}

TEST_F(GatewaySaturation, BusyAnswersDoNotWaitForClientsThatKeepTheirConnectionsOpen) {
  start(testing::free_port(), false);
  auto held = saturate();
  // Each is answered busy and its connection closed, but the client neither
  // reads nor closes.
  std::vector<std::unique_ptr<RawConnection>> lingering;
  // Each extra request is complete but over capacity, so it is answered busy; the client never
  // reads, leaving the 503 unread in its socket.
  for (int i = 0; i < 100; ++i) {
    lingering.push_back(held_request(port_));
    lingering.back()->send("{}");
  }
  const auto before = std::chrono::steady_clock::now();
  // A fresh caller still gets 503 within a second, so writing busy answers must not block on the
  // lingering clients.
  auto answer = call("POST", "/v1/chat/completions", {}, "{}", 5s);
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(answer->status, 503u);
  EXPECT_EQ(lingering.back()->read_response(5s).find("HTTP/1.1 503"), 0u);
}

TEST_F(GatewaySaturation, ClientsThatNeverReadTheirPipelinedAnswersStallOnlyThemselves) {
  ScriptedHttpServer upstream{answer_with(http_response(200, "OK", {}, "healthy"))};
  start(upstream.port(), false);
  // One small pipelined GET to an unknown path, repeated until the flood reaches at least 4 MiB.
  const std::string one = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  std::string flood;
  while (flood.size() < 4 * 1024 * 1024) flood += one;
  std::vector<std::unique_ptr<RawConnection>> flooding;
  // send_some may take only part of the rest, so each connection keeps its own offset into the
  // flood.
  std::vector<std::size_t> sent(4, 0);
  // Four flooding connections, one for each worker, each pipelining requests while never reading
  // the answers.
  for (int i = 0; i < 4; ++i) flooding.push_back(std::make_unique<RawConnection>(port_));
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < flooding.size(); ++i) {
      sent[i] += flooding[i]->send_some(std::string_view(flood).substr(sent[i]));
    }
    const auto before = std::chrono::steady_clock::now();
    // /health is relayed to the upstream's "healthy" answer; it must keep working within a second
    // while all four floods are stalled.
    auto answer = call("GET", "/health", {}, {}, 3s);
    ASSERT_TRUE(answer.has_value()) << answer.error().detail;
    EXPECT_EQ(answer->body, "healthy");
    // ASSERT stops at the first slow round instead of repeating the failure for six seconds.
    ASSERT_LT(std::chrono::steady_clock::now() - before, 1s);
    std::this_thread::sleep_for(100ms);
  }
  // The flooding connections were served as far as they read.
  EXPECT_EQ(flooding[0]->read_response(5s).find("HTTP/1.1 404"), 0u);
}

TEST_F(GatewaySaturation, QueuedRequestsAreAnsweredAfterStop) {
  start(testing::free_port(), false);
  std::vector<std::unique_ptr<RawConnection>> held;
  // Eight held requests: with four workers, the rest wait in the queue when stop runs.
  for (int i = 0; i < 8; ++i) held.push_back(held_request(port_));
  std::this_thread::sleep_for(300ms);
  stop_gateway(*gateway_);
  for (auto& c : held) c->send("{}");
  // Stop still lets running and queued requests finish; each gets its 400 once its body arrives.
  for (auto& c : held) EXPECT_TRUE(c->read_response(10s).starts_with("HTTP/1.1 400"));
}

TEST_F(GatewaySaturation, ClientsThatStopReadingOrLeaveFreeTheirWorkersAndTheUpstream) {
  const std::string chunk =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(4000, 'x') + "\"}}]}\n\n";
  std::string big;
  while (big.size() < 12 * 1024 * 1024) big += chunk;
  const auto stream_script = tolmak::testing::Script{
      step::read_request(),
      step::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(big.size()) +
                 "\r\n\r\n" + big),
      step::close()};
  // Five streaming scripts, one for each of the four stuck clients and the one that leaves, then
  // the health answer.
  ScriptedHttpServer upstream{std::vector<tolmak::testing::Script>{
      stream_script, stream_script, stream_script, stream_script, stream_script,
      answer_with(http_response(200, "OK", {}, "healthy"))}};
  GatewayServerOptions options;
  // A short io_timeout makes writes to clients that do not read give up quickly, which frees their
  // workers.
  options.limits.io_timeout = 300ms;
  start(upstream.port(), false, options);
  const std::string body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawConnection>> stuck;
  for (int i = 0; i < 4; ++i) {  // never read
    stuck.push_back(std::make_unique<RawConnection>(port_));
    stuck.back()->send(request);
  }
  {  // reads the head, then goes away
    RawConnection gone(port_);
    gone.send(request);
    gone.read_until("\r\n\r\n", 10s);
  }
  // The health answer can only come after the stalled streams have freed workers and upstream
  // connections.
  auto answer = call("GET", "/health");
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  EXPECT_EQ(answer->body, "healthy");
}

TEST_F(GatewaySaturation, ManyRequestsLeaveDescriptorsAndThreadsFlat) {
  ScriptedHttpServer upstream{answer_with(http_response(200, "OK", {}, "ok"))};
  start(upstream.port(), false);
  // Counts the entries of a /proc directory: open descriptors or threads of this process.
  const auto count = [](const char* dir) {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{});
  };
  // Warm-up calls let one-time allocations settle before the baseline is taken.
  for (int i = 0; i < 100; ++i) call("GET", "/health");
  const auto fds = count("/proc/self/fd");
  const auto threads = count("/proc/self/task");
  // Even i goes to /nothing and odd i to /health, so both the not-found path and the relayed path
  // are exercised.
  for (int i = 0; i < 10'000; ++i) {
    auto answer = call("GET", i % 2 ? "/health" : "/nothing");
    ASSERT_TRUE(answer.has_value());
  }
  // Gives closing sockets and finishing workers time to settle before counting.
  std::this_thread::sleep_for(100ms);
  // Two spare descriptors are tolerated, but the thread count must not change at all.
  EXPECT_LE(count("/proc/self/fd"), fds + 2);
  EXPECT_EQ(count("/proc/self/task"), threads);
}

}  // namespace
}  // namespace tolmak::gateway
