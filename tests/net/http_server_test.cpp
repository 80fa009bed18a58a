#include "net/http_server.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/support/test_server.hpp"
#include "support/descriptor_pressure.hpp"
#include "support/raw_connection.hpp"

namespace tolmak::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFlood;
using testing::RawConnection;
using testing::TestServer;

class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string s, bool fail_at_end = false) : s_(std::move(s)), fail_(fail_at_end) {}
  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    if (pos_ == s_.size()) {
      if (fail_) return std::unexpected(ReadError{"broken"});
      return 0;
    }
    const std::size_t n = std::min(buffer.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
  bool fail_;
};

ServerResponse text_response(std::string body, bool declare = true, std::uint16_t status = 200) {
  ServerResponse r;
  r.status = status;
  r.content_type = "text/plain";
  if (declare) r.content_length = body.size();
  r.body = std::make_unique<StringReader>(std::move(body));
  return r;
}

std::string read_whole_body(ServerRequest& request) {
  std::string body;
  char piece[7];
  for (;;) {
    auto n = request.read_body(piece);
    if (!n || *n == 0) break;
    body.append(piece, *n);
  }
  return body;
}

// A server of at most `max_connections` on any port, for a test to drive
// from its own thread; null when it could not bind.
std::unique_ptr<HttpServer> bind_capped(std::size_t max_connections, bool every_client_trusted = false) {
  HttpServerLimits limits;
  limits.max_connections = max_connections;
  limits.every_client_trusted = every_client_trusted;
  auto bound = HttpServer::bind(0, limits);
  return bound ? std::move(*bound) : nullptr;
}

// Echoes method, target, the body and one header back. A request with an
// X-Trust header (standing in for a key its answerer checked) makes its
// connection trusted.
void echo(std::unique_ptr<ServerRequest> request) {
  std::string answer = std::string(request->method()) + " " + std::string(request->target());
  for (const auto& h : request->headers()) {
    if (h.name == "X-Probe") answer += " probe=" + std::string(h.value);
    if (h.name == "X-Trust") request->trust_connection();
  }
  answer += " body=" + read_whole_body(*request);
  request->respond(text_response(answer));
}

TEST(HttpServer, AnswersAndKeepsConnectionsAliveAcrossPipelinedRequests) {
  TestServer server(echo);
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /a?q HTTP/1.1\r\nHost: x\r\nX-Probe: 1\r\n\r\n"
                     "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  const std::string first = c.read_response(5s);
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/plain\r\nContent-Length: 22\r\n\r\nGET /a?q probe=1 body="), std::string::npos)
      << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos);
  const std::string second = c.read_response(5s);
  EXPECT_NE(second.find("POST /b body=abc"), std::string::npos) << second;
  // A third request on the same connection, after a pause.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n1\r\nz\r\n0\r\n\r\n"));
  EXPECT_NE(c.read_response(5s).find("POST /c body=xyz"), std::string::npos);
}

TEST(HttpServer, FramesUndeclaredBodiesByHttpVersion) {
  TestServer server([](std::unique_ptr<ServerRequest> r) { r->respond(text_response("hello", false)); });
  {
    RawConnection c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read_response(5s).find("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), std::string::npos);
  }
  {
    RawConnection c(server.port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    const std::string all = c.read_to_close(5s);
    EXPECT_NE(all.find("Connection: close\r\n\r\nhello"), std::string::npos) << all;
  }
  {  // A HEAD answer has no body and ends the connection.
    RawConnection c(server.port());
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string all = c.read_to_close(5s);
    EXPECT_TRUE(all.ends_with("Connection: close\r\n\r\n")) << all;
  }
}

TEST(HttpServer, SendsContinueOnlyWhenTheBodyIsRead) {
  TestServer server([](std::unique_ptr<ServerRequest> r) {
    if (r->target() == "/read") {
      echo(std::move(r));
    } else {
      r->respond(text_response("refused", true, 401));
    }
  });
  {
    RawConnection c(server.port());
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(c.read_until("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("ok");
    EXPECT_NE(c.read_response(5s).find("body=ok"), std::string::npos);
  }
  {  // Not read: no interim answer, and the connection closes after the answer.
    RawConnection c(server.port());
    c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    const std::string all = c.read_to_close(5s);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  }
  {  // Body sent but never read: closed, without a reset that would eat the answer.
    RawConnection c(server.port());
    c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'a'));
    bool reset = false;
    const std::string all = c.read_to_close(5s, &reset);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << all;
    EXPECT_TRUE(all.ends_with("refused"));
  }
}

TEST(HttpServer, BodyFailuresEndTheAnswerShortWithoutLosingWhatWasSent) {
  TestServer server([](std::unique_ptr<ServerRequest> r) {
    ServerResponse response;
    response.status = 200;
    if (r->target() == "/fail") {
      response.body = std::make_unique<StringReader>("partial", true);
    } else {  // declares more than it delivers
      response.body = std::make_unique<StringReader>("short");
      response.content_length = 10;
    }
    EXPECT_FALSE(r->respond(std::move(response)));
  });
  for (const auto& [target, ending] : {std::pair{"/fail", "\r\n7\r\npartial\r\n"}, std::pair{"/short", "\r\nshort"}}) {
    RawConnection c(server.port());
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool reset = true;
    const std::string all = c.read_to_close(5s, &reset);
    EXPECT_FALSE(reset) << target;
    EXPECT_TRUE(all.ends_with(ending)) << all;
  }
}

TEST(HttpServer, RefusesBadHeadsAndClosesSilentConnections) {
  HttpServerLimits limits;
  limits.head_timeout = 300ms;
  limits.idle_timeout = 300ms;
  TestServer server(echo, limits);
  struct Case {
    std::string bytes;
    std::string status_line;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& test : cases) {
    RawConnection c(server.port());
    c.send(test.bytes);
    const std::string all = c.read_to_close(5s);
    EXPECT_TRUE(all.starts_with(test.status_line)) << test.bytes.substr(0, 80) << " -> " << all;
  }
  // A head that never completes, and a kept-alive connection that stays
  // silent, both end at their limits.
  for (const char* bytes : {"GET / HTTP/1.1\r\nHost:", ""}) {
    RawConnection c(server.port());
    if (*bytes) c.send(bytes);
    bool timed_out = true;
    const auto started = std::chrono::steady_clock::now();
    c.read_to_close(5s, nullptr, &timed_out);
    EXPECT_FALSE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// A transfer coding list that does not end in chunked leaves the body's end
// unknown: reading the rest as a next request would run whatever the client
// hid there.
TEST(HttpServer, RefusesTransferCodingsThatDoNotEndInChunked) {
  std::atomic<int> answered{0};
  TestServer server([&](std::unique_ptr<ServerRequest> r) {
    ++answered;
    echo(std::move(r));
  });
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* coding : {"identity", "gzip", "xchunked", "chunked, identity", "chunked, chunked", "",
                             "gzip\r\nContent-Length: 0"}) {
    RawConnection c(server.port());
    c.send(std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding + "\r\n\r\n" + hidden);
    bool reset = false;
    const std::string all = c.read_to_close(5s, &reset);
    EXPECT_TRUE(all.starts_with("HTTP/1.1 400 Bad Request\r\n")) << coding << " -> " << all;
    EXPECT_EQ(all.find("hidden"), std::string::npos) << coding;
  }
  EXPECT_EQ(answered.load(), 0);
  // Codings that end in chunked still frame the body.
  for (const char* coding : {"chunked", "CHUNKED", "gzip, chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
    RawConnection c(server.port());
    c.send(std::string("POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding + "\r\n\r\n2\r\nxy\r\n0\r\n\r\n");
    EXPECT_NE(c.read_response(5s).find("POST /ok body=xy"), std::string::npos) << coding;
  }
}

TEST(HttpServer, SlowSendersDoNotHoldUpOthers) {
  TestServer server(echo);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    slow.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n");
  }
  for (int i = 0; i < 20; ++i) {
    ExchangeOptions options;
    options.timeout = 2s;
    auto answer = exchange(HttpRequest{.method = "GET", .port = server.port(), .target = "/fast"}, options);
    ASSERT_TRUE(answer.has_value()) << answer.error().detail;
    EXPECT_EQ(answer->body, "GET /fast body=");
  }
}

TEST(HttpServer, SilentConnectionsPastTheCapMakeRoomForNewClients) {
  // Both ends of every connection live in this process.
  constexpr rlim_t kNeeded = 2000 + 1024 + 256;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kNeeded) {
    GTEST_SKIP() << "needs " << kNeeded << " descriptors; the hard limit is " << files.rlim_max;
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kNeeded) {
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  TestServer server(echo);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 2000; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  ExchangeOptions options;
  options.timeout = 5s;
  const auto before = std::chrono::steady_clock::now();
  auto answer = exchange(HttpRequest{.method = "GET", .port = server.port(), .target = "/health"}, options);
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(answer->body, "GET /health body=");
  // The newest silent connections are still served.
  ASSERT_TRUE(silent.back()->send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(silent.back()->read_response(5s).find("GET /late body="), std::string::npos);
}

// A desktop session's soft limit: the cap must be reached before the
// descriptors run out, whatever a local client without a key does.
TEST(HttpServer, FloodsUnderADesktopDescriptorLimitLeaveRoomForOtherClients) {
  testing::ScopedSoftDescriptorLimit desktop(1024);
  ASSERT_TRUE(desktop.in_force());
  TestServer server(echo);
  for (const char* first_bytes : {"", "G"}) {
    SCOPED_TRACE(std::string("flood connections send \"") + first_bytes + "\"");
    // Trusted pooled clients whose kept-alive connections predate the flood.
    std::vector<std::unique_ptr<RawConnection>> pooled;
    for (int i = 0; i < 5; ++i) {
      pooled.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(pooled.back()->send("GET /first HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\n\r\n"));
      ASSERT_NE(pooled.back()->read_response(5s).find("GET /first body="), std::string::npos);
    }
    ConnectionFlood flood({.port = server.port(), .connections = 2000, .first_bytes = first_bytes});
    ASSERT_TRUE(flood.wait_opened(60s));
    // The flood reopens whatever the server ends; new clients still get in.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      ExchangeOptions options;
      options.timeout = 5s;
      const auto before = std::chrono::steady_clock::now();
      auto answer = exchange(HttpRequest{.method = "GET", .port = server.port(), .target = "/health"}, options);
      ASSERT_TRUE(answer.has_value()) << answer.error().detail;
      EXPECT_EQ(answer->body, "GET /health body=");
      EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
      std::this_thread::sleep_for(100ms);
    }
    // The pooled connections were kept: their next requests are answered on them.
    for (auto& c : pooled) {
      ASSERT_TRUE(c->send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(c->read_response(5s).find("GET /again body="), std::string::npos);
    }
  }
}

// The bound holds whatever clients without trust send: a closed loop of
// them, each sending its next request as soon as the last is answered and
// reopening whatever the server ends, plus a stream of new connections each
// bringing a whole request. Answered at once on the receiving thread, as the
// gateway's busy answer is, every request hands its connection straight
// back. The descriptors this process holds (both ends of the trusted
// clients' connections, and the server's end of the flood's) never go past
// the bound, a trusted pooled connection is kept and answered through it
// all, and new trusted clients are served. A new connection accepted before
// its bytes arrive may end at the bound like any just accepted, so a new
// client whose connection ends with no byte of an answer tries again on a
// new one, as HTTP clients do with a request that got nothing back; it never
// gets part of an answer, and a few tries serve it.
TEST(HttpServer, TheBoundHoldsUnderAClosedLoopFloodWithNewConnections) {
  testing::ScopedSoftDescriptorLimit desktop(1024);
  ASSERT_TRUE(desktop.in_force());
  std::unique_ptr<HttpServer> server = bind_capped(64);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->connection_bound(), 80u);
  std::string receive_failure;  // the receiving thread's, read once it is joined
  std::jthread receiving([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto received = server->receive(50ms);
      if (!received) {
        receive_failure = received.error().what;
        return;
      }
      if (!*received) continue;
      for (const auto& h : (*received)->headers()) {
        if (h.name == "X-Trust") (*received)->trust_connection();
      }
      (*received)->respond(text_response("ok"));
    }
  });
  const std::string plain = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string trusted = "GET /k HTTP/1.1\r\nHost: x\r\nX-Trust: 1\r\n\r\n";
  RawConnection pooled(server->port());
  ASSERT_TRUE(pooled.send(trusted));
  ASSERT_NE(pooled.read_response(5s).find("\r\n\r\nok"), std::string::npos);

  // What this process holds besides the server's end of the flood: the
  // pooled connection's two ends are in already; a new client's two ends
  // and the two pipe ends the flood keeps here come on top.
  testing::DescriptorCounter counter;
  const std::size_t own = counter.count() + 2 + 2;
  std::atomic<std::size_t> most{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      most = std::max(most.load(), counter.count());
      std::this_thread::sleep_for(1ms);
    }
  });

  // One try of a new trusted client on a connection of its own.
  enum class Try { Served, NothingBack, Failed };
  const auto try_once = [&](int client, int tries) {
    const auto fail = [&](const std::string& what) {
      ADD_FAILURE() << "new trusted client " << client << ", try " << tries << ": " << what;
      return Try::Failed;
    };
    RawConnection fresh(server->port());
    if (!fresh.connected()) return fail("could not connect");
    // A connection ended before the request went out got nothing back either.
    if (!fresh.send(trusted)) return Try::NothingBack;
    RawConnection::End end;
    const std::string answer = fresh.read_response(10s, &end);
    if (end == RawConnection::End::timed_out) return fail("neither answered nor ended");
    if (end != RawConnection::End::complete) {
      return answer.empty() ? Try::NothingBack : fail("its connection ended partway through an answer: " + answer);
    }
    return answer.find("\r\n\r\nok") != std::string::npos ? Try::Served : fail("answered " + answer);
  };
  constexpr int kNewClients = 40;
  constexpr int kMostTries = 5;
  {
    ConnectionFlood flood(
        {.port = server->port(), .connections = 200, .request = plain, .burst = 300, .burst_period = 100ms});
    ASSERT_TRUE(flood.wait_opened(30s));
    bool pooled_kept = true;
    int most_tries_served = 0;
    for (int i = 0; i < kNewClients; ++i) {
      int tries = 0;
      Try outcome = Try::NothingBack;
      while (outcome == Try::NothingBack && tries < kMostTries) outcome = try_once(i, ++tries);
      if (outcome == Try::Served) most_tries_served = std::max(most_tries_served, tries);
      EXPECT_TRUE(outcome != Try::NothingBack)
          << "new trusted client " << i << ": its connection ended with no answer on each of " << tries
          << " tries (the clients served before it needed at most " << most_tries_served << ")";
      if (i % 5 == 0 && pooled_kept) {
        pooled_kept = !pooled.ended_by_peer() && pooled.send(plain) &&
                      pooled.read_response(10s).find("\r\n\r\nok") != std::string::npos;
        EXPECT_TRUE(pooled_kept) << "the pooled connection was ended or not answered, after new client " << i;
      }
      // Spreads the new clients over the flood's bursts.
      std::this_thread::sleep_for(50ms);
    }
  }
  sampler.request_stop();
  sampler.join();
  receiving.request_stop();
  receiving.join();
  EXPECT_EQ(receive_failure, "");
  EXPECT_LE(most.load(), own + server->connection_bound()) << "held before the flood: " << own - 4;
}

// When descriptors run out before the cap (the rest of the process holds
// more than was reserved), a connection that may go makes room for the
// one waiting to be accepted.
TEST(HttpServer, AcceptsThroughAnEvictionWhenDescriptorsRunOut) {
  HttpServerLimits limits;
  limits.reserved_descriptors = 0;
  testing::ScopedSoftDescriptorLimit tight(testing::open_descriptor_count() + 64);
  ASSERT_TRUE(tight.in_force());
  TestServer server(echo, limits);
  ConnectionFlood flood({.port = server.port(), .connections = 40, .reopen = false});
  ASSERT_TRUE(flood.wait_opened(10s));
  std::this_thread::sleep_for(300ms);  // all accepted
  std::vector<int> spare;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    spare.push_back(fd);
  }
  ASSERT_FALSE(spare.empty());
  ::close(spare.back());  // for the client; the server has none left
  spare.pop_back();
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /in HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.read_response(5s).find("GET /in body="), std::string::npos);
  for (int fd : spare) ::close(fd);
}

// An idle kept-alive connection ends in order, so a pooled client reads an
// end of stream, not a reset, and simply reconnects.
TEST(HttpServer, KeptAliveConnectionsEndInOrderAtTheirIdleLimit) {
  HttpServerLimits limits;
  limits.idle_timeout = 300ms;
  TestServer server(echo, limits);
  RawConnection c(server.port());
  c.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.read_response(5s).find("GET /k body="), std::string::npos);
  bool reset = true;
  bool timed_out = true;
  EXPECT_EQ(c.read_to_close(5s, &reset, &timed_out), "");
  EXPECT_FALSE(reset);
  EXPECT_FALSE(timed_out);
}

// Past the cap the connection that costs least to end makes room: the order
// is silent for a while, incomplete head (for a while), draining, idle
// without trust, a pipelined request waiting for its turn without trust,
// just accepted (a head begun within the first second included). A trusted
// connection never goes, whatever it is doing and whatever its later
// requests show: the newcomer waits to be accepted until a seat frees. Only
// where every client is trusted alike do kept-alive ones go at the bound,
// after a new one; the server trusts those clients itself. The server is
// driven from this thread, so each connection is in place before the next
// one arrives; with a cap of two and no margin, the arriving client is the
// third. Its request is in when it is accepted, or (late) comes 20 ms
// after, as a client that connects and then writes sends it.
TEST(HttpServer, AtTheCapTheConnectionThatCostsLeastToEndMakesRoom) {
  enum class Kind {
    Silent,           // accepted over a second ago, nothing sent
    Incomplete,       // accepted over a second ago, part of a head sent
    YoungIncomplete,  // just accepted, part of a head sent
    Draining,
    Idle,
    Pipelined,
    Fresh,
    TrustedIdle,
    TrustedPipelined,
    TrustedIncomplete,
    TrustedThenPlain,  // trusted by its first request; its second shows nothing
  };
  enum class Goes { Older, Newer, Neither };
  const std::string request = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    Kind older;
    Kind newer;
    Goes goes;
    bool late = false;
    bool every_client_trusted = false;
  } cases[] = {
      {"silent before incomplete", Kind::Silent, Kind::Incomplete, Goes::Older},
      {"incomplete before a new one still silent", Kind::Incomplete, Kind::Fresh, Goes::Older},
      {"incomplete before draining", Kind::Incomplete, Kind::Draining, Goes::Older},
      {"a young head under way after draining", Kind::Draining, Kind::YoungIncomplete, Goes::Older},
      {"a young head under way after an untrusted idle one", Kind::Idle, Kind::YoungIncomplete, Goes::Older},
      {"a young head under way after a pipelined request", Kind::YoungIncomplete, Kind::Pipelined, Goes::Newer},
      {"a young head under way with new ones, after an older one", Kind::Fresh, Kind::YoungIncomplete, Goes::Older},
      {"a young head under way with new ones, before a newer one", Kind::YoungIncomplete, Kind::Fresh, Goes::Older},
      {"draining before a new one", Kind::Fresh, Kind::Draining, Goes::Newer},
      {"draining before an untrusted idle one", Kind::Idle, Kind::Draining, Goes::Newer},
      {"an untrusted idle one before a new one", Kind::Fresh, Kind::Idle, Goes::Newer},
      {"an untrusted idle one before a trusted one", Kind::TrustedIdle, Kind::Idle, Goes::Newer},
      {"a new one before a trusted idle one", Kind::TrustedIdle, Kind::Fresh, Goes::Newer},
      // A pipelined request is taken back from the server only once the
      // next connection is in place, so it is always the newer one here.
      {"an untrusted idle one before a pipelined request", Kind::Idle, Kind::Pipelined, Goes::Older},
      {"a pipelined request before a new one", Kind::Fresh, Kind::Pipelined, Goes::Newer},
      {"a pipelined request before a trusted idle one", Kind::TrustedIdle, Kind::Pipelined, Goes::Newer},
      {"the longest untrusted idle first", Kind::Idle, Kind::Idle, Goes::Older},
      {"the longest incomplete first", Kind::Incomplete, Kind::Incomplete, Goes::Older},
      {"a late request is served when an untrusted idle one can go", Kind::Idle, Kind::TrustedIdle, Goes::Older, true},
      {"a late request is served when a silent one can go", Kind::Silent, Kind::TrustedIdle, Goes::Older, true},
      {"trusted idle ones stay", Kind::TrustedIdle, Kind::TrustedIdle, Goes::Neither},
      {"trust lasts past a request that shows nothing", Kind::TrustedThenPlain, Kind::TrustedIdle, Goes::Neither},
      {"a trusted pipelined request stays", Kind::TrustedIdle, Kind::TrustedPipelined, Goes::Neither},
      {"a trusted head under way stays", Kind::TrustedIdle, Kind::TrustedIncomplete, Goes::Neither},
      {"every client trusted: the longest idle goes", Kind::TrustedIdle, Kind::TrustedIdle, Goes::Older, false, true},
      {"every client trusted: a new one before an idle one", Kind::Idle, Kind::Fresh, Goes::Newer, false, true},
      {"every client trusted: an idle one before a pipelined request", Kind::TrustedIdle, Kind::TrustedPipelined,
       Goes::Older, false, true},
      {"every client trusted: a head under way before an idle one", Kind::TrustedIdle, Kind::TrustedIncomplete,
       Goes::Newer, false, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto bound = bind_capped(2, test.every_client_trusted);
    ASSERT_TRUE(bound);
    HttpServer& server = *bound;
    ASSERT_EQ(server.connection_cap(), 2u);
    ASSERT_EQ(server.connection_bound(), 2u);
    // Answers one request on `c`, trusting its connection or not.
    const auto answer_one = [&](RawConnection& c, const std::string& bytes, bool trust) {
      c.send(bytes);
      auto received = server.receive(2s);
      ASSERT_TRUE(received.has_value() && *received);
      if (trust) (*received)->trust_connection();
      EXPECT_TRUE((*received)->respond(text_response("ok")));
      EXPECT_NE(c.read_response(5s).find("\r\n\r\nok"), std::string::npos);
    };
    const auto occupy = [&](Kind kind) {
      auto c = std::make_unique<RawConnection>(server.port());
      const bool trusted = kind == Kind::TrustedIdle || kind == Kind::TrustedPipelined ||
                           kind == Kind::TrustedIncomplete || kind == Kind::TrustedThenPlain;
      switch (kind) {
        case Kind::Silent:
        case Kind::Fresh:
          break;
        case Kind::Incomplete:
        case Kind::YoungIncomplete:
          c->send("GET /");
          break;
        case Kind::Draining:
          answer_one(*c, "GET /k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
          break;
        case Kind::Pipelined:
        case Kind::TrustedPipelined:
          answer_one(*c, request + request, trusted);
          return c;  // its second request is taken back with the arriving one
        case Kind::Idle:
        case Kind::TrustedIdle:
          answer_one(*c, request, trusted);
          break;
        case Kind::TrustedIncomplete:
          answer_one(*c, request, true);
          c->send("GET /");
          break;
        case Kind::TrustedThenPlain:
          answer_one(*c, request, true);
          answer_one(*c, request, false);
          break;
      }
      EXPECT_EQ(server.receive(100ms).value(), nullptr);  // accepted, or taken back
      // Past a new connection's first second; the table puts no kind that
      // would change with it before this one.
      if (kind == Kind::Silent || kind == Kind::Incomplete) std::this_thread::sleep_for(1100ms);
      return c;
    };
    auto older = occupy(test.older);
    auto newer = occupy(test.newer);

    // Serves what comes, answering a pipelined request that is handed out
    // meanwhile, until the arriving client's request is in or `limit` passes.
    const auto serve_arrival = [&](std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        auto received = server.receive(50ms);
        if (!received) return false;
        if (!*received) continue;
        if ((*received)->target() != "/arriving") {
          (*received)->respond(text_response("ok"));
          continue;
        }
        return (*received)->respond(text_response("served"));
      }
      return false;
    };
    RawConnection arriving(server.port());
    if (test.late) {
      EXPECT_EQ(server.receive(100ms).value(), nullptr);  // accepted with nothing sent yet
      std::this_thread::sleep_for(20ms);
    }
    arriving.send("GET /arriving HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);  // its head is in when it is read
    const auto still_open = [](RawConnection& c) {
      bool timed_out = false;
      c.read_to_close(200ms, nullptr, &timed_out);
      return timed_out;
    };
    if (test.goes == Goes::Neither) {
      EXPECT_FALSE(serve_arrival(300ms)) << "a trusted connection made room";
      EXPECT_TRUE(still_open(*older));
      EXPECT_TRUE(still_open(*newer));
      older->close();  // a seat frees: the newcomer is taken
      ASSERT_TRUE(serve_arrival(2s));
      EXPECT_NE(arriving.read_response(5s).find("\r\n\r\nserved"), std::string::npos);
      EXPECT_TRUE(still_open(*newer));
      continue;
    }
    ASSERT_TRUE(serve_arrival(2s));
    EXPECT_NE(arriving.read_response(5s).find("\r\n\r\nserved"), std::string::npos);

    // A draining connection's client has read its end already, so only the
    // other one shows which went.
    const bool older_goes = test.goes == Goes::Older;
    RawConnection& gone = older_goes ? *older : *newer;
    RawConnection& kept = older_goes ? *newer : *older;
    const Kind gone_kind = older_goes ? test.older : test.newer;
    const Kind kept_kind = older_goes ? test.newer : test.older;
    bool reset = false;
    bool timed_out = true;
    gone.read_to_close(2s, &reset, &timed_out);
    EXPECT_FALSE(timed_out);
    // Only a kept-alive client is owed an orderly end.
    if (gone_kind == Kind::Idle || gone_kind == Kind::TrustedIdle || gone_kind == Kind::Pipelined ||
        gone_kind == Kind::TrustedPipelined) {
      EXPECT_FALSE(reset);
    }
    if (kept_kind != Kind::Draining) {
      EXPECT_TRUE(still_open(kept)) << "the other connection ended too";
    }
  }
}

// A new connection that brought a whole request takes a seat of the margin
// past the cap (a quarter of the cap here) rather than end a new connection
// (a client about to write) or a trusted one (a pooled client that showed
// its key). At the bound, cap and margin full, a new one still ends; trusted
// ones never do: the next newcomer waits to be accepted until a seat frees,
// here once the request that took the margin is answered and its untrusted
// connection, back and idle, can go.
TEST(HttpServer, NewRequestsTakeTheMarginThenWaitForASeatRatherThanEndTrustedConnections) {
  const std::string request = "GET /k HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "a new connection at the cap" : "only trusted connections at the cap");
    auto bound = bind_capped(4);
    ASSERT_TRUE(bound);
    HttpServer& server = *bound;
    ASSERT_EQ(server.connection_bound(), 5u);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < (fresh ? 3 : 4); ++i) {
      held.push_back(std::make_unique<RawConnection>(server.port()));
      held.back()->send(request);
      auto received = server.receive(2s);
      ASSERT_TRUE(received.has_value() && *received);
      (*received)->trust_connection();
      ASSERT_TRUE((*received)->respond(text_response("ok")));
      ASSERT_NE(held.back()->read_response(5s).find("\r\n\r\nok"), std::string::npos);
    }
    if (fresh) held.push_back(std::make_unique<RawConnection>(server.port()));
    EXPECT_EQ(server.receive(50ms).value(), nullptr);  // all in place, the cap held
    const auto still_open = [](RawConnection& c) {
      bool timed_out = false;
      c.read_to_close(50ms, nullptr, &timed_out);
      return timed_out;
    };
    // The first arrival takes the margin; its request stays in hand.
    RawConnection first(server.port());
    first.send(request);
    std::this_thread::sleep_for(50ms);  // its head is in when it is accepted
    auto in_hand = server.receive(2s);
    ASSERT_TRUE(in_hand.has_value() && *in_hand);
    for (auto& c : held) EXPECT_TRUE(still_open(*c)) << "a connection ended within the margin";

    RawConnection second(server.port());
    second.send(request);
    std::this_thread::sleep_for(50ms);
    if (fresh) {
      // At the bound the new connection goes.
      auto received = server.receive(2s);
      ASSERT_TRUE(received.has_value() && *received);
      EXPECT_TRUE((*received)->respond(text_response("served")));
      bool timed_out = true;
      held.back()->read_to_close(2s, nullptr, &timed_out);
      EXPECT_FALSE(timed_out);
      for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(still_open(*held[i]));
      EXPECT_TRUE((*in_hand)->respond(text_response("served")));
    } else {
      EXPECT_EQ(server.receive(300ms).value(), nullptr) << "taken past the bound";
      for (auto& c : held) EXPECT_TRUE(still_open(*c)) << "a trusted connection made room";
      // The first arrival's answer brings its connection back, idle and
      // untrusted: it ends in order for the second.
      EXPECT_TRUE((*in_hand)->respond(text_response("served")));
      auto received = server.receive(2s);
      ASSERT_TRUE(received.has_value() && *received);
      EXPECT_TRUE((*received)->respond(text_response("served")));
      bool reset = true;
      bool timed_out = true;
      EXPECT_NE(first.read_to_close(2s, &reset, &timed_out).find("\r\n\r\nserved"), std::string::npos);
      EXPECT_FALSE(reset);
      EXPECT_FALSE(timed_out);
      for (auto& c : held) EXPECT_TRUE(still_open(*c));
    }
    EXPECT_NE(second.read_response(5s).find("\r\n\r\nserved"), std::string::npos);
  }
}

// Fills every seat up to the bound with a connection whose request is in
// hand, one client at a time: with none of them back yet, no arrival past
// the cap finds a connection that may end for it.
void hold_a_request_on_every_seat(HttpServer& server, std::vector<std::unique_ptr<RawConnection>>& clients,
                                  std::vector<std::unique_ptr<ServerRequest>>& in_hand) {
  while (clients.size() < server.connection_bound()) {
    clients.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(clients.back()->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto received = server.receive(5s);
    ASSERT_TRUE(received.has_value() && *received);
    in_hand.push_back(std::move(*received));
  }
}

// At the bound, new connections are taken before the kept-alive ones
// waiting for their next request are read: one of those, its next request
// sent but not read yet, still ends in order for a newcomer. Read first,
// they would all carry requests, none could end, and clients that keep
// asking on their connections would keep every seat while the newcomer
// waits in the listen queue. The server is driven from this thread, so
// every byte below is in before the pass that finds it.
TEST(HttpServer, AtTheBoundANewcomerIsTakenBeforeKeptAliveConnectionsAreRead) {
  auto bound = bind_capped(4);
  ASSERT_TRUE(bound);
  HttpServer& server = *bound;
  ASSERT_EQ(server.connection_bound(), 5u);
  // Every seat kept alive after one answer, untrusted, back and idle.
  std::vector<std::unique_ptr<RawConnection>> kept;
  std::vector<std::unique_ptr<ServerRequest>> first;
  ASSERT_NO_FATAL_FAILURE(hold_a_request_on_every_seat(server, kept, first));
  for (auto& request : first) ASSERT_TRUE(request->respond(text_response("ok")));
  for (auto& c : kept) ASSERT_NE(c->read_response(5s).find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(server.receive(50ms).value(), nullptr);  // taken back

  // While the server is not looking, every kept-alive client asks again and
  // a newcomer brings a whole request. Loopback has the bytes in once the
  // writes return; the pause is a margin for a busy machine.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i]->send("GET /next" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);

  // What is handed out stays in hand until the server has nothing more to
  // hand out: were every seat to carry a request, no connection could end,
  // and a newcomer not taken by then would stay out.
  std::vector<std::unique_ptr<ServerRequest>> next;
  for (;;) {
    auto received = server.receive(300ms);
    ASSERT_TRUE(received.has_value()) << received.error().what;
    if (!*received) break;
    next.push_back(std::move(*received));
  }
  const auto handed_out = [&](std::string_view target) {
    return std::ranges::any_of(next, [&](const auto& request) { return request->target() == target; });
  };
  ASSERT_TRUE(handed_out("/new")) << "the newcomer stayed out behind " << next.size() << " kept-alive requests";
  // A kept-alive client whose next request was not handed out reads an end
  // of stream right after its first answer, as a pooled client that then
  // retries on a new connection expects.
  std::size_t ended = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (handed_out("/next" + std::to_string(i))) continue;
    ++ended;
    bool reset = true;
    bool timed_out = true;
    EXPECT_EQ(kept[i]->read_to_close(2s, &reset, &timed_out), "") << "client " << i;
    EXPECT_FALSE(reset) << "client " << i;
    EXPECT_FALSE(timed_out) << "client " << i << ": neither answered nor ended";
  }
  EXPECT_GE(ended, 1u) << "the newcomer was taken past the bound";
  for (auto& request : next) EXPECT_TRUE(request->respond(text_response("served")));
  EXPECT_NE(newcomer.read_response(5s).find("\r\n\r\nserved"), std::string::npos);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!handed_out("/next" + std::to_string(i))) continue;
    EXPECT_NE(kept[i]->read_response(5s).find("\r\n\r\nserved"), std::string::npos) << "client " << i;
  }
}

// Whether thread `tid` of this process is blocked in poll, as the kernel
// shows it; nullopt where it does not.
std::optional<bool> blocked_in_poll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first)) return std::nullopt;
  if (first == "running") return false;
  long number = -1;
  if (std::from_chars(first.data(), first.data() + first.size(), number).ec != std::errc{}) return std::nullopt;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
#ifdef SYS_ppoll
  if (number == SYS_ppoll) return true;
#endif
  return false;
}

// Waits until thread `tid` (once known) is blocked in poll, or is `done`.
// Where the kernel does not show a thread's system call, a pause stands in.
void wait_until_polling(const std::atomic<pid_t>& tid, const std::atomic<bool>& done) {
  while (tid.load() == 0) std::this_thread::yield();
  while (!done) {
    const auto polling = blocked_in_poll(tid.load());
    if (!polling) {
      std::this_thread::sleep_for(200ms);
      return;
    }
    if (*polling) return;
    std::this_thread::sleep_for(1ms);
  }
}

// At the bound with a request in hand on every seat, the receiver stops
// polling the listener, and the first seat that frees wakes it: one freed
// on another thread without coming back to the server (a request dropped
// unanswered) still lets the waiting newcomer in within the receiver's
// wait rather than after it.
TEST(HttpServer, ASeatFreedElsewhereWakesAReceiverThatStoppedAcceptingAtTheBound) {
  auto bound = bind_capped(4);
  ASSERT_TRUE(bound);
  HttpServer& server = *bound;
  ASSERT_EQ(server.connection_bound(), 5u);
  std::vector<std::unique_ptr<RawConnection>> clients;
  std::vector<std::unique_ptr<ServerRequest>> in_hand;
  ASSERT_NO_FATAL_FAILURE(hold_a_request_on_every_seat(server, clients, in_hand));
  RawConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n"));

  std::atomic<pid_t> receiver{0};
  std::atomic<bool> returned{false};
  bool returned_before_the_seat_freed = false;
  std::expected<std::unique_ptr<ServerRequest>, ServerFailure> received;
  {
    std::jthread receiving([&] {
      receiver = ::gettid();
      received = server.receive(10s);
      returned = true;
    });
    wait_until_polling(receiver, returned);
    returned_before_the_seat_freed = returned;
    in_hand.pop_back();  // its connection aborts and its seat frees here, off the receiving thread
  }
  EXPECT_FALSE(returned_before_the_seat_freed) << "the receiver did not wait for a seat";
  ASSERT_TRUE(received.has_value()) << received.error().what;
  ASSERT_NE(*received, nullptr) << "the newcomer waited out the receiver's whole wait";
  EXPECT_EQ((*received)->target(), "/new");
  EXPECT_TRUE((*received)->respond(text_response("served")));
  EXPECT_NE(newcomer.read_response(5s).find("\r\n\r\nserved"), std::string::npos);
}

// Requests a client pipelined wait for their turn: between two of them,
// what every other connection sent is taken. The server is driven from
// this thread and answers at once, as the gateway's busy answer does.
TEST(HttpServer, PipelinedRequestsDoNotHoldUpOtherConnections) {
  auto bound = HttpServer::bind(0);
  ASSERT_TRUE(bound.has_value());
  HttpServer& server = **bound;
  RawConnection pipelining(server.port());
  RawConnection other(server.port());
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(pipelining.send(batch));
  std::vector<std::string> order;
  const auto answer_next = [&] {
    auto received = server.receive(2s);
    if (!received || !*received) return false;
    order.emplace_back((*received)->target());
    return (*received)->respond(text_response("ok"));
  };
  ASSERT_TRUE(answer_next());
  ASSERT_EQ(order.back(), "/p0");
  // The other connection writes while the pipelined ones are in hand.
  ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  while (order.back() != "/other" && order.size() < 201) ASSERT_TRUE(answer_next());
  EXPECT_LE(order.size(), 3u) << "pipelined requests handed out before the other connection's: " << order.size() - 2;
  EXPECT_NE(other.read_response(5s).find("\r\n\r\nok"), std::string::npos);
  // The rest still come, in their order.
  while (order.size() < 201) ASSERT_TRUE(answer_next());
  std::erase(order, "/other");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], "/p" + std::to_string(i));
  for (int i = 0; i < 200; ++i) ASSERT_NE(pipelining.read_response(5s).find("\r\n\r\nok"), std::string::npos) << i;
}

// Answers given on other threads bring their kept-alive connections back to
// a receiving thread that is waiting: the next requests on them are handed
// out within that wait, whichever of them comes back first.
TEST(HttpServer, ConnectionsAnsweredOnOtherThreadsWakeTheWaitingReceiver) {
  auto bound = HttpServer::bind(0);
  ASSERT_TRUE(bound.has_value());
  HttpServer& server = **bound;
  RawConnection a(server.port());
  RawConnection b(server.port());
  ASSERT_TRUE(a.send("GET /a1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /b1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<std::unique_ptr<ServerRequest>> first;
  while (first.size() < 2) {
    auto received = server.receive(2s);
    ASSERT_TRUE(received && *received);
    first.push_back(std::move(*received));
  }
  // Both are answered, one right after the other, while this thread waits
  // below; each client asks again once it has its answer.
  std::thread answerer([&] {
    std::this_thread::sleep_for(50ms);
    for (auto& request : first) request->respond(text_response("ok"));
  });
  std::thread clients([&] {
    for (RawConnection* c : {&a, &b}) {
      if (c->read_response(5s).find("\r\n\r\nok") == std::string::npos) return;
      c->send(c == &a ? "GET /a2 HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /b2 HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  });
  std::vector<std::string> next;
  for (int i = 0; i < 2; ++i) {
    auto received = server.receive(10s);
    if (!received || !*received) break;
    next.emplace_back((*received)->target());
  }
  answerer.join();
  clients.join();
  std::ranges::sort(next);
  EXPECT_EQ(next, (std::vector<std::string>{"/a2", "/b2"}));
}

// Within one pass, requests on trusted connections are handed out before
// the others, whatever came first: a crowd of new and kept-alive clients
// does not go before a client that proved it may be served.
TEST(HttpServer, RequestsOnTrustedConnectionsAreHandedOutFirstInTheirPass) {
  auto bound = HttpServer::bind(0);
  ASSERT_TRUE(bound.has_value());
  HttpServer& server = **bound;
  const auto answer = [&](bool trust) {
    auto received = server.receive(2s);
    if (!received || !*received) return std::string();
    if (trust) (*received)->trust_connection();
    std::string target((*received)->target());
    (*received)->respond(text_response("ok"));
    return target;
  };
  // One trusted connection and four plain ones, all answered once.
  RawConnection trusted(server.port());
  ASSERT_TRUE(trusted.send("GET /t1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(answer(true), "/t1");
  ASSERT_NE(trusted.read_response(5s).find("\r\n\r\nok"), std::string::npos);
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(kept.back()->send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(answer(false), "/k");
    ASSERT_NE(kept.back()->read_response(5s).find("\r\n\r\nok"), std::string::npos);
  }
  // The kept-alive plain ones ask again, new ones connect and ask, and the
  // trusted one asks last; the server finds them all in one poll.
  for (auto& c : kept) ASSERT_TRUE(c->send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<std::unique_ptr<RawConnection>> fresh;
  for (int i = 0; i < 4; ++i) {
    fresh.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(fresh.back()->send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(trusted.send("GET /t2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answer(false), "/t2");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answer(false), "/plain");
}

// A client may shut its sending side right after its request: what it sent
// is served, and the connection then closes.
TEST(HttpServer, RequestsFollowedAtOnceByAHalfCloseAreAnswered) {
  TestServer server(echo);
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /h HTTP/1.1\r\nHost: x\r\n\r\n", "GET /h body="},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "POST /p body=abc"},
  };
  for (const Case& test : cases) {
    for (int round = 0; round < 30; ++round) {
      RawConnection c(server.port());
      c.send(test.request);
      c.shut_sending();
      bool reset = true;
      const std::string all = c.read_to_close(5s, &reset);
      ASSERT_FALSE(reset) << test.answer << ", round " << round;
      EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
      EXPECT_TRUE(all.ends_with(test.answer)) << all;
    }
  }
}

TEST(HttpServer, BindReportsAPortInUseAndRebindsAtOnceAfterClose) {
  auto first = HttpServer::bind(0);
  ASSERT_TRUE(first.has_value());
  const std::uint16_t port = (*first)->port();
  auto second = HttpServer::bind(port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ServerBindError::AddressInUse);
  {  // A connection accepted but not finished does not keep the port.
    RawConnection c(port);
    c.send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE((*first)->receive(50ms).has_value());
    first->reset();
  }
  EXPECT_TRUE(HttpServer::bind(port).has_value());
}

}  // namespace
}  // namespace tolmak::net
