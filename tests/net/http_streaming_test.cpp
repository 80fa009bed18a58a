#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::net {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::answer_with;
using testing::chunked;
using testing::http_response;
namespace step = testing::step;

HttpRequest get(std::uint16_t port) {
  HttpRequest request;
  request.port = port;
  request.target = "/stream";
  return request;
}

// Every byte value, repeated, so a lost, doubled or reordered byte shows.
std::string patterned_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return body;
}

struct Outcome {
  std::string bytes;
  std::optional<std::string> error;
};

// Pulls until the end or the first error, `pull` bytes at a time.
Outcome drain(ByteReader& reader, std::size_t pull) {
  Outcome out;
  std::vector<char> buffer(pull);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      out.error = n.error().message;
      return out;
    }
    if (*n == 0) return out;
    EXPECT_LE(*n, pull);
    out.bytes.append(buffer.data(), *n);
  }
}

struct Framing {
  std::string name;
  std::string response;
  std::optional<std::uint64_t> declared;
};

class StreamingBody : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StreamingBody, YieldsTheDecodedBodyInAnyPullSize) {
  const std::size_t pull = GetParam();
  const std::string body = patterned_body(20000);
  const std::vector<Framing> framings = {
      {"content-length", http_response(200, "OK", {}, body), body.size()},
      {"chunked", http_response(200, "OK", {{"Transfer-Encoding", "chunked"}}, chunked(body, 3000)), std::nullopt},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + body, std::nullopt},
  };
  for (const auto& f : framings) {
    SCOPED_TRACE(f.name);
    ScriptedHttpServer server(answer_with(f.response));
    auto response = open_exchange(get(server.port()), 5s);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->content_length, f.declared);
    const Outcome out = drain(*response->body, pull);
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_TRUE(out.bytes == body) << "got " << out.bytes.size() << " bytes";
    // The end stays the end.
    char extra[4];
    auto again = response->body->read(extra);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(PullSizes, StreamingBody, ::testing::Values(std::size_t{1}, std::size_t{8192}),
                         [](const auto& p) { return "pull_" + std::to_string(p.param); });

TEST(StreamingExchange, ReturnsAfterTheHeadWithoutWaitingForTheBody) {
  ScriptedHttpServer server({step::read_request(),
                             step::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n"),
                             step::wait(300ms), step::send(chunked("data: 1\n\n", 64))});
  const auto start = std::chrono::steady_clock::now();
  auto response = open_exchange(get(server.port()), 5s);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(response->header("content-type"), "text/event-stream");
  EXPECT_EQ(drain(*response->body, 4096).bytes, "data: 1\n\n");
}

// A read hands out what has arrived instead of waiting to fill the caller's
// buffer: a streamed answer's events must reach the client as they come.
TEST(StreamingExchange, ReadReturnsArrivedBytesWithoutFillingTheBuffer) {
  struct Case {
    std::string name;
    std::string head_and_first;  // the head and the first piece, "data: 1\n\n"
    std::string rest;            // sent after a pause: "data: 22\n\n" and any framing end
  };
  const std::vector<Case> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\ndata: 1\n\n", "data: 22\n\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n",
       "a\r\ndata: 22\n\n\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\ndata: 1\n\n", "data: 22\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(
        {step::read_request(), step::send(c.head_and_first), step::wait(500ms), step::send(c.rest)});
    auto response = open_exchange(get(server.port()), 5s);
    ASSERT_TRUE(response) << response.error().detail;
    std::vector<char> buffer(8192);
    // The second piece comes 500 ms after the first.
    auto first = response->body->read(buffer);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(std::string(buffer.data(), *first), "data: 1\n\n");
    const Outcome rest = drain(*response->body, 8192);
    EXPECT_EQ(rest.error, std::nullopt);
    EXPECT_EQ(rest.bytes, "data: 22\n\n");
  }
}

// Body failures carry fixed texts; bytes that arrived before the failure are
// delivered first, and the failure repeats on every later read.
TEST(StreamingExchange, BodyFailuresAreFixedReadErrors) {
  struct Case {
    std::string name;
    testing::Script script;
    std::string delivered;
    std::string error;
  };
  std::vector<step::Step> trickled = {step::read_request(),
                                      step::send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")};
  for (auto& s : step::trickle(std::string(40, 't'), 1, 25ms)) trickled.push_back(s);
  const std::vector<Case> cases = {
      {"closed mid-body",
       {step::read_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"), step::close()},
       "only ten b",
       "upstream connection failed"},
      {"bad chunk",
       {step::read_request(), step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"),
        step::wait(1s)},
       "abc",
       "upstream response malformed"},
      {"deadline passes mid-body", trickled, "", "upstream read timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.script);
    auto response = open_exchange(get(server.port()), 300ms);
    ASSERT_TRUE(response) << response.error().detail;
    const Outcome out = drain(*response->body, 1);
    if (!c.delivered.empty()) {
      EXPECT_EQ(out.bytes, c.delivered);
    }
    EXPECT_LT(out.bytes.size(), 40u);
    EXPECT_EQ(out.error, c.error);
    char buffer[8];
    auto again = response->body->read(buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.error);
  }
}

TEST(StreamingExchange, HeadFailuresAreHttpErrors) {
  ScriptedHttpServer server({step::read_request(), step::wait(2s)});
  auto timed_out = open_exchange(get(server.port()), 300ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout);

  auto refused = open_exchange(get(ScriptedHttpServer::unused_port()), 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
}

}  // namespace
}  // namespace tolmak::net
