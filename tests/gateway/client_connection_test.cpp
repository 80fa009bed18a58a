// What the gateway does with a client's connection when its answer is cut
// short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "gateway/support/gateway_fixture.hpp"
#include "support/raw_connection.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::gateway {
namespace {

using namespace std::chrono_literals;
using testing::GatewayFixture;
using tolmak::testing::RawConnection;
using tolmak::testing::ScriptedHttpServer;
namespace step = tolmak::testing::step;

const std::string kChat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

std::string chat_request(std::uint16_t port) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(kChat.size()) + "\r\n\r\n" + kChat;
}

// The decoded bytes of a chunked body and whether its terminal chunk arrived.
struct Dechunked {
  std::string body;
  bool terminated = false;
};

Dechunked dechunk(std::string_view raw) {
  Dechunked out;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    const std::size_t size = std::strtoull(std::string(raw.substr(0, line_end)).c_str(), nullptr, 16);
    raw.remove_prefix(line_end + 2);
    if (size == 0) {
      out.terminated = raw.starts_with("\r\n");
      return out;
    }
    out.body.append(raw.substr(0, std::min(size, raw.size())));
    if (raw.size() < size + 2) return out;
    raw.remove_prefix(size + 2);
  }
}

class GatewayClientConnections : public GatewayFixture {};

TEST_F(GatewayClientConnections, AnAnswerCutAtTheBudgetDeliversEveryByteBeforeTheCut) {
  const std::string over = std::string(8'388'608, 'a') + "b";
  ScriptedHttpServer upstream{tolmak::testing::Script{
      step::read_request(),
      step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + tolmak::testing::chunked(over, 1 << 20)),
      step::close()}};
  start(upstream.port(), false);
  RawConnection c(port_);
  c.send(chat_request(port_));
  // Not reading for a while leaves most of the answer queued on the gateway's
  // side when the budget runs out.
  std::this_thread::sleep_for(1s);
  bool reset = true;
  bool timed_out = true;
  const std::string all = c.read_to_close(30s, &reset, &timed_out);
  EXPECT_FALSE(reset);
  EXPECT_FALSE(timed_out);
  const auto head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << all.substr(0, 200);
  EXPECT_NE(all.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);
  const Dechunked body = dechunk(std::string_view(all).substr(head_end + 4));
  EXPECT_EQ(body.body.size(), 8'388'608u);
  EXPECT_EQ(body.body.find('b'), std::string::npos);
  EXPECT_FALSE(body.terminated);
}

}  // namespace
}  // namespace tolmak::gateway
