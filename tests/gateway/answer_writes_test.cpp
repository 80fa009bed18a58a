// How the gateway's own answers leave the socket. One whose body it built in
// memory (a refusal, an error, a translated Messages answer) goes out with
// its head in a single write rather than one for the head, one per chunk and
// one for the last chunk. On loopback, where the server turns Nagle off, each
// write of a small answer arrives as a segment of its own, so the segments a
// client received count the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/support/gateway_fixture.hpp"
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

const std::string kKey = "vzk_answers_in_one_write_key";

// One whole answer read from `client`, and the segments it came in: those
// received past `before`, the count once earlier bytes had come.
struct Arrival {
  std::string answer;
  RawConnection::End end = RawConnection::End::timed_out;
  std::optional<std::uint32_t> segments;
};

Arrival arrival(RawConnection& client, std::uint32_t before = 0) {
  Arrival out;
  out.answer = client.read_response(10s, &out.end);
  if (const auto received = client.data_segments_received()) out.segments = *received - before;
  return out;
}

class GatewayAnswerWrites : public GatewayFixture {};

TEST_F(GatewayAnswerWrites, AnswersBuiltInMemoryLeaveInOneWrite) {
  add_key(kKey);
  const std::string chat_completion =
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"tolmak3.8-27b","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";
  const std::string messages_body =
      R"({"model":"tolmak3.8-27b","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    const char* name;
    std::string method_and_target;
    std::string headers;  // besides Host
    std::string body;
    std::optional<std::string> runtime_answer;  // none: nothing listens on the runtime's port
    const char* status_line;
  } cases[] = {
      {"no key", "GET /v1/models", "", "", std::nullopt, "HTTP/1.1 401 Unauthorized\r\n"},
      {"no route", "GET /nope", "", "", std::nullopt, "HTTP/1.1 404 Not Found\r\n"},
      {"a body that is no JSON", "POST /v1/chat/completions", "Authorization: Bearer " + kKey + "\r\n", "{",
       std::nullopt, "HTTP/1.1 400 Bad Request\r\n"},
      {"the runtime out of reach", "POST /v1/chat/completions", "Authorization: Bearer " + kKey + "\r\n",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", std::nullopt,
       "HTTP/1.1 503 Service Unavailable\r\n"},
      // These two are framed by their length rather than chunked.
      {"the runtime refusing a Messages request", "POST /v1/messages",
       "x-api-key: " + kKey + "\r\nanthropic-version: 2023-06-01\r\n", messages_body,
       http_response(500, "Internal Server Error", {{"Content-Type", "application/json"}}, "{}"),
       "HTTP/1.1 500 Internal Server Error\r\n"},
      {"a translated Messages answer", "POST /v1/messages",
       "x-api-key: " + kKey + "\r\nanthropic-version: 2023-06-01\r\n", messages_body,
       http_response(200, "OK", {{"Content-Type", "application/json"}}, chat_completion), "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::unique_ptr<ScriptedHttpServer> runtime;
    if (test.runtime_answer) runtime = std::make_unique<ScriptedHttpServer>(answer_with(*test.runtime_answer));
    start(runtime ? runtime->port() : testing::free_port());
    RawConnection client(port_);
    ASSERT_TRUE(client.send(test.method_and_target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\n" + test.headers + "Content-Length: " + std::to_string(test.body.size()) +
                            "\r\n\r\n" + test.body));
    const Arrival got = arrival(client);
    ASSERT_EQ(got.end, RawConnection::End::complete) << got.answer;
    EXPECT_TRUE(got.answer.starts_with(test.status_line)) << got.answer;
    EXPECT_EQ(got.segments, 1u) << got.answer;
  }
}

// The busy answer is written by the thread that serves every connection,
// and the answers to requests that waited in the queue by the workers: each
// in one write. Four requests that ask to be told when their body is wanted
// hold the four workers, each once its 100 Continue has come; sixteen more
// then fill the queue, and of two after them, both are answered busy and
// their connections end.
TEST_F(GatewayAnswerWrites, BusyAnswersAndQueuedOnesLeaveInOneWrite) {
  start(testing::free_port(), false);
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nContent-Length: 2\r\n";
  struct Client {
    std::unique_ptr<RawConnection> connection;
    std::uint32_t segments_before = 0;  // those of its 100 Continue
  };
  std::vector<Client> in_workers;
  for (int i = 0; i < 4; ++i) {
    in_workers.push_back({std::make_unique<RawConnection>(port_)});
    ASSERT_TRUE(in_workers.back().connection->send(head + "Expect: 100-continue\r\n\r\n"));
  }
  for (Client& c : in_workers) {
    ASSERT_EQ(c.connection->read_until("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
    c.segments_before = c.connection->data_segments_received().value_or(0);
  }
  std::vector<std::unique_ptr<RawConnection>> after;
  for (int i = 0; i < 18; ++i) {
    after.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(after.back()->send(head + "\r\n"));
  }
  const auto ended = [&] {
    std::vector<RawConnection*> out;
    for (auto& c : after)
      if (c->ended_by_peer()) out.push_back(c.get());
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ended().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const std::vector<RawConnection*> busy = ended();
  ASSERT_EQ(busy.size(), 2u);
  for (RawConnection* c : busy) {
    const Arrival got = arrival(*c);
    ASSERT_EQ(got.end, RawConnection::End::complete) << got.answer;
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 503")) << got.answer;
    EXPECT_EQ(got.segments, 1u) << got.answer;
  }
  // The bodies come; "{}" is no chat request.
  std::vector<Client> queued;
  for (auto& c : after) {
    if (std::find(busy.begin(), busy.end(), c.get()) == busy.end()) queued.push_back({std::move(c)});
  }
  for (std::vector<Client>* group : {&in_workers, &queued}) {
    for (Client& c : *group) ASSERT_TRUE(c.connection->send("{}"));
  }
  for (std::vector<Client>* group : {&in_workers, &queued}) {
    for (Client& c : *group) {
      const Arrival got = arrival(*c.connection, c.segments_before);
      ASSERT_EQ(got.end, RawConnection::End::complete) << got.answer;
      EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 400")) << got.answer;
      EXPECT_EQ(got.segments, 1u) << got.answer;
    }
  }
}

}  // namespace
}  // namespace tolmak::gateway
