// Streamed bodies both ways: the client's reader over an upstream answer,
// and the server writing an answer from a reader.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/support/test_server.hpp"
#include "support/raw_connection.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::ScriptedHttpServer;
using testing::TestServer;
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

// --- Answers the server writes from a reader --------------------------------

// Opened by the test once it has seen what it waits for.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // False when `limit` passed first.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

// Hands out `pieces` one a read. Given a `gate`, the first read waits for
// it, as a stream's first piece waits on whatever produces it. A gate still
// shut after 30 s (well past any wait of the test's client) breaks the body,
// so a fault that holds the head back behind the read ends the answer short
// instead of hanging the test.
class PiecesReader final : public ByteReader {
 public:
  PiecesReader(std::vector<std::string> pieces, bool at_hand, std::shared_ptr<Gate> gate = nullptr)
      : pieces_(std::move(pieces)), at_hand_(at_hand), gate_(std::move(gate)) {}

  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    if (gate_ && next_ == 0 && !gate_->wait(30s)) return std::unexpected(ReadError{"the gate stayed shut"});
    if (next_ == pieces_.size()) return 0;
    const std::string& piece = pieces_[next_++];
    EXPECT_LE(piece.size(), buffer.size());
    std::copy(piece.begin(), piece.end(), buffer.begin());
    return piece.size();
  }
  bool at_hand() const override { return at_hand_; }

 private:
  std::vector<std::string> pieces_;
  bool at_hand_;
  std::shared_ptr<Gate> gate_;
  std::size_t next_ = 0;
};

// A stream's head leaves before its body's first read, which may wait long
// for the first piece: the client learns at once that the stream has begun.
TEST(StreamedAnswer, TheHeadLeavesBeforeAFirstBodyReadThatWaits) {
  auto gate = std::make_shared<Gate>();
  TestServer server([gate](std::unique_ptr<ServerRequest> request) {
    ServerResponse response;
    response.content_type = "text/event-stream";
    response.body = std::make_unique<PiecesReader>(std::vector<std::string>{"data: 1\n\n"}, false, gate);
    request->respond(std::move(response));
  });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The body read waits for this gate, so all the client can have is the head.
  const std::string head = client.read_until("\r\n\r\n", 10s);
  gate->open();
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client.read_until("0\r\n\r\n", 10s), "9\r\ndata: 1\n\n\r\n0\r\n\r\n");
}

// A body at hand leaves with its head, framing and last chunk in one write,
// so one segment; a body read as it comes leaves a write per read, after the
// head's own. On loopback each write of a small answer is a segment, so the
// segments the client received count the writes.
TEST(StreamedAnswer, ABodyAtHandLeavesInOneWriteWithItsHead) {
  const std::vector<std::string> pieces = {"one ", "two ", "three"};
  struct Case {
    const char* name;
    bool at_hand;
    std::optional<std::uint64_t> content_length;
    std::uint32_t segments;
  } cases[] = {
      {"at hand, chunked", true, std::nullopt, 1},
      {"at hand, with its length", true, 13, 1},
      {"read as it comes, chunked", false, std::nullopt, 5},  // the head, three chunks, the last chunk
      {"read as it comes, with its length", false, 13, 4},    // the head, three pieces
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TestServer server([&](std::unique_ptr<ServerRequest> request) {
      ServerResponse response;
      response.content_length = test.content_length;
      response.body = std::make_unique<PiecesReader>(pieces, test.at_hand);
      request->respond(std::move(response));
    });
    RawConnection client(server.port());
    ASSERT_TRUE(client.send("GET /answer HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawConnection::End end = RawConnection::End::timed_out;
    const std::string answer = client.read_response(10s, &end);
    ASSERT_EQ(end, RawConnection::End::complete) << answer;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(client.data_segments_received(), test.segments) << answer;
  }
}

}  // namespace
}  // namespace tolmak::net
