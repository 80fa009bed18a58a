/*
 * Tests the blocking client exchange against a ScriptedHttpServer that plays back a script of
 * steps on one loopback port. Each test builds a request with get and options, runs exchange, and
 * checks either the parsed answer or the kind of failure, named through kind_name. The cases cover
 * how statuses are handled, header order and lookup, the body cap under each framing, one deadline
 * over connect and read, and connection and protocol failures. They also check that proxy
 * variables are ignored, the exact bytes written, and requests refused before any connection is
 * made.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_http_server.hpp"

namespace tolmak::net {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::answer_with;
using testing::chunked;
using testing::http_response;
namespace step = testing::step;

// Method and host keep HttpRequest's defaults; the checks below show them sent as GET and
// 127.0.0.1.
HttpRequest get(std::uint16_t port, std::string target = "/") {
  HttpRequest request;
  request.port = port;
  request.target = std::move(target);
  return request;
}

// The default cap of 65536 bytes is the size the body-cap cases are built around.
ExchangeOptions options(std::chrono::milliseconds timeout, std::size_t cap = 65536) {
  ExchangeOptions o;
  o.timeout = timeout;
  o.max_body_bytes = cap;
  return o;
}

// Names let failure messages print the kind and let EXPECT_EQ compare kinds readably; "?" covers a
// value outside the enumerators.
std::string kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::Abandoned: return "Abandoned";
    case HttpErrorKind::Protocol: return "Protocol";
    case HttpErrorKind::BodyTooLarge: return "BodyTooLarge";
    case HttpErrorKind::Io: return "Io";
  }
  return "?";
}

// Every status is an answer; a redirect is returned, never followed.
TEST(HttpExchange, ReturnsEveryStatusAsAnAnswer) {
  struct Case {
    std::string name;
    std::string method;
    std::string response;
    unsigned status;
    std::string body;
  };
  // The explicit length makes the string hold the bytes after the embedded zero byte rather than
  // stop at it.
  const std::string binary("\xff\xfe\x00\x80 not utf-8 \xc3", 17);
  // The HEAD case declares a length of 100 yet sends no body, so the client must not wait for one.
  // The body-until-close case has no length, so its body runs to the end of the connection.
  const std::vector<Case> cases = {
      {"ok", "GET", http_response(200, "OK", {{"Content-Type", "application/json"}}, "{\"a\":1}"), 200, "{\"a\":1}"},
      {"redirect", "GET", http_response(302, "Found", {{"Location", "/elsewhere"}}, "moved"), 302, "moved"},
      {"not found", "GET", http_response(404, "Not Found", {}, "nope"), 404, "nope"},
      {"server error", "POST", http_response(500, "Internal Server Error", {}, "boom"), 500, "boom"},
      {"non-utf-8 body", "GET", http_response(200, "OK", {}, binary), 200, binary},
      {"empty body", "GET", http_response(204, "No Content", {}, ""), 204, ""},
      {"body until close", "GET", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"interim answer skipped", "GET",
       "HTTP/1.1 100 Continue\r\n\r\n" + http_response(201, "Created", {}, "made"), 201, "made"},
      {"head request", "HEAD", http_response(200, "OK", {{"Content-Length", "100"}}, ""), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second script would answer a followed redirect; it must never run.
    ScriptedHttpServer server({answer_with(c.response), answer_with(http_response(200, "OK", {}, "followed"))});
    HttpRequest request = get(server.port(), "/start");
    request.method = c.method;
    auto response = exchange(request, options(2s));
    ASSERT_TRUE(response) << kind_name(response.error().kind) << ": " << response.error().detail;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    // One request and one accepted connection show that the redirect was not followed and nothing
    // was retried.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
}

TEST(HttpExchange, KeepsHeadersInOrderAndFindsThemIgnoringCase) {
  ScriptedHttpServer server(answer_with(http_response(
      302, "Found", {{"Location", "/next"}, {"X-Twice", "first"}, {"x-twice", "second"}}, "")));
  auto response = exchange(get(server.port()), options(2s));
  ASSERT_TRUE(response) << response.error().detail;
  // Lookup ignores case and, with two X-Twice headers, gives the first one.
  EXPECT_EQ(response->header("location"), "/next");
  EXPECT_EQ(response->header("X-TWICE"), "first");
  EXPECT_EQ(response->header("missing"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, value] : response->headers) names.push_back(name);
  // The list keeps the order received, duplicates included; Content-Length comes last because
  // http_response appends it.
  EXPECT_EQ(names, (std::vector<std::string>{"Location", "X-Twice", "x-twice", "Content-Length"}));
}

// A body of exactly the cap passes and one byte more fails, however it is framed.
TEST(HttpExchange, BodyCapAllowsExactlyTheLimit) {
  struct Case {
    std::string name;
    std::size_t cap;
    std::string response;
    bool passes;
  };
  const std::string at_cap(65536, 'a');
  // One byte past the 65536 cap.
  const std::string over_cap(65537, 'a');
  const std::vector<Case> cases = {
      {"declared at cap", 65536, http_response(200, "OK", {}, at_cap), true},
      {"declared over cap", 65536, http_response(200, "OK", {}, over_cap), false},
      {"chunked at cap", 65536,
       http_response(200, "OK", {{"Transfer-Encoding", "chunked"}}, chunked(at_cap, 1000)), true},
      {"chunked over cap", 65536,
       http_response(200, "OK", {{"Transfer-Encoding", "chunked"}}, chunked(over_cap, 1000)), false},
      {"until close at cap", 65536, "HTTP/1.1 200 OK\r\n\r\n" + at_cap, true},
      {"until close over cap", 65536, "HTTP/1.1 200 OK\r\n\r\n" + over_cap, false},
      {"zero cap, empty body", 0, http_response(200, "OK", {}, ""), true},
      {"zero cap, one byte chunked", 0,
       http_response(200, "OK", {{"Transfer-Encoding", "chunked"}}, chunked("x", 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(answer_with(c.response));
    auto response = exchange(get(server.port()), options(5s, c.cap));
    if (c.passes) {
      ASSERT_TRUE(response) << kind_name(response.error().kind) << ": " << response.error().detail;
      // A passing body is exactly the cap, which is 0 in the zero-cap case.
      EXPECT_EQ(response->body.size(), c.cap);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(kind_name(response.error().kind), "BodyTooLarge") << response.error().detail;
    }
  }
}

// The declared length is judged on the head alone: no body is ever sent here,
// so waiting for one would end in a time-out instead.
TEST(HttpExchange, RefusesDeclaredLengthOverCapWithoutReadingTheBody) {
  // The head declares 101 bytes against a cap of 100, then the server sends nothing for 5 s.
  // Finishing under 1 s shows the refusal came from the head alone, well before the 2 s time-out.
  ScriptedHttpServer server({step::read_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n"),
                             step::wait(5s)});
  const auto start = std::chrono::steady_clock::now();
  auto response = exchange(get(server.port()), options(2s, 100));
  ASSERT_FALSE(response);
  EXPECT_EQ(kind_name(response.error().kind), "BodyTooLarge");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// One deadline covers the whole exchange: each gap below is far shorter than
// the time-out, so only a deadline over the total catches them.
TEST(HttpExchange, DeadlineCoversSlowHeadAndTrickledBody) {
  struct Case {
    std::string name;
    testing::Script script;
  };
  // Joins two step lists, so a trickle can follow a request read or a head already sent.
  const auto with = [](std::vector<step::Step> steps, std::vector<step::Step> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  const std::vector<Case> cases = {
      {"silent server", {step::read_request(), step::wait(3s)}},
      {"slow head", {step::read_request(), step::wait(1s), step::send(http_response(200, "OK", {}, "late"))}},
      {"trickled head", with({step::read_request()}, step::trickle(head + std::string(40, 'b'), 1, 25ms))},
      {"trickled body", with({step::read_request(), step::send(head)}, step::trickle(std::string(40, 'b'), 1, 25ms))},
      {"trickled chunks",
       with({step::read_request(), step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")},
            step::trickle(chunked(std::string(40, 'c'), 1), 3, 25ms))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto response = exchange(get(server.port()), options(300ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(kind_name(response.error().kind), "Timeout") << response.error().detail;
    // The 290 ms lower bound allows 10 ms of slack under the 300 ms time-out, so an early give-up
    // fails the test. The 800 ms upper bound shows the client did not wait out the server's own
    // pauses.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 800ms);
  }
}

TEST(HttpExchange, DeadlineCoversConnect) {
  // A listener whose accept queue is full drops further handshakes, so the
  // connect itself never completes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 gives the smallest accept queue the system allows.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  // Non-blocking sockets let each connect return at once whether or not its handshake completes;
  // three are enough to fill the queue, so the client's connect finds it full.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }

  const auto start = std::chrono::steady_clock::now();
  auto response = exchange(get(ntohs(address.sin_port)), options(300ms));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(kind_name(response.error().kind), "Timeout") << response.error().detail;
  // Only an upper bound is checked here, because the connect path is the part under test.
  EXPECT_LT(elapsed, 800ms);

  // The fillers and the listener are closed only after the exchange has returned, so the queue
  // stays full for its whole run.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpExchange, ReportsConnectionFailures) {
  struct Case {
    std::string name;
    testing::Script script;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"closed without answer", {step::read_request(), step::close()}, "Io"},
      {"closed mid-head", {step::read_request(), step::send("HTTP/1.1 200 OK\r\nContent-Len"), step::close()}, "Io"},
      {"closed mid-body",
       {step::read_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"), step::close()},
       "Io"},
      {"closed mid-chunk",
       {step::read_request(), step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"),
        step::close()},
       "Io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.script);
    auto response = exchange(get(server.port()), options(2s));
    ASSERT_FALSE(response);
    EXPECT_EQ(kind_name(response.error().kind), c.kind) << response.error().detail;
  }
}

TEST(HttpExchange, RefusedConnectionIsAConnectError) {
  // Nothing listens on an unused port, so the refused connection is reported as Connect.
  auto response = exchange(get(ScriptedHttpServer::unused_port()), options(2s));
  ASSERT_FALSE(response);
  EXPECT_EQ(kind_name(response.error().kind), "Connect") << response.error().detail;
}

TEST(HttpExchange, MalformedResponsesAreProtocolErrors) {
  // The head-too-large case sends a 70000-byte header, which the client rejects as a protocol
  // error rather than reading on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not http", "garbage\r\n\r\n"},
      {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"},
      {"header without colon", "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    ScriptedHttpServer server(answer_with(raw));
    auto response = exchange(get(server.port()), options(2s));
    ASSERT_FALSE(response);
    EXPECT_EQ(kind_name(response.error().kind), "Protocol") << response.error().detail;
  }
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value, if any, is copied now, because setenv may replace the storage that getenv
    // pointed to.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Unsets the variable when it was absent before the test, rather than leaving it empty.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // Not copyable, so each variable is restored exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Holds the caller's pointer, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Honoring any of these variables would send the request to port 9, and the server below would
// then receive nothing.
TEST(HttpExchange, SendsTheRequestAsGivenWithoutProxy) {
  // Proxy settings of the environment must be ignored.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv http_proxy_upper("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");

  ScriptedHttpServer server(answer_with(http_response(200, "OK", {}, "{}")));
  HttpRequest request = get(server.port(), "/v1/chat/completions?x=1");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  request.body = "{\"model\":\"m\"}";
  auto response = exchange(request, options(2s));
  ASSERT_TRUE(response) << response.error().detail;

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions?x=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, request.body);
  // Names are lower-cased and the pairs sorted, so the check ignores the case and order of the
  // headers the client writes.
  std::vector<std::pair<std::string, std::string>> lowered;
  for (auto [name, value] : r.headers) {
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lowered.emplace_back(name, value);
  }
  std::sort(lowered.begin(), lowered.end());
  // The client adds Connection, Content-Length and Host itself. The 13 is the length of
  // {"model":"m"}: 1+7+1+3+1 bytes.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "text/event-stream"},
      {"connection", "close"},
      {"content-length", "13"},
      {"content-type", "application/json"},
      {"host", "127.0.0.1:" + std::to_string(server.port())},
  };
  EXPECT_EQ(lowered, expected);
}

// Each exchange sends Connection: close, so two exchanges need two accepted connections.
TEST(HttpExchange, GetWithoutBodySendsNoLengthAndEachRequestOpensAFreshConnection) {
  ScriptedHttpServer server(answer_with(http_response(200, "OK", {}, "")));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(exchange(get(server.port(), "/models"), options(2s)));
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(server.connections_accepted(), 2u);
  for (const auto& r : received) {
    // The exact bytes show that a request without a body carries no Content-Length header.
    EXPECT_EQ(r.raw, "GET /models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nConnection: close\r\n\r\n");
  }
}

// Requests that cannot be written safely, or addresses that would need a name
// lookup, fail before anything is sent.
TEST(HttpExchange, RefusesUnsendableRequestsWithoutConnecting) {
  struct Case {
    std::string name;
    // A captureless lambda converts to this function pointer, which keeps each case a plain
    // aggregate.
    void (*change)(HttpRequest&);
  };
  const std::vector<Case> cases = {
      {"host name", [](HttpRequest& r) { r.host = "localhost"; }},
      {"ipv6 literal", [](HttpRequest& r) { r.host = "::1"; }},
      {"empty host", [](HttpRequest& r) { r.host = ""; }},
      {"port zero", [](HttpRequest& r) { r.port = 0; }},
      {"line break in header value", [](HttpRequest& r) { r.headers = {{"X-A", "1\r\nX-Injected: 2"}}; }},
      {"space in header name", [](HttpRequest& r) { r.headers = {{"X A", "1"}}; }},
      {"space in target", [](HttpRequest& r) { r.target = "/a b"; }},
      {"absolute target", [](HttpRequest& r) { r.target = "http://127.0.0.1/"; }},
      {"bad method", [](HttpRequest& r) { r.method = "GET /x"; }},
      {"own framing header", [](HttpRequest& r) { r.headers = {{"content-length", "5"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(answer_with(http_response(200, "OK", {}, "")));
    HttpRequest request = get(server.port());
    c.change(request);
    auto response = exchange(request, options(1s));
    ASSERT_FALSE(response);
    // Refusals before sending are reported as Connect, and the server's zero request count shows
    // nothing went out.
    EXPECT_EQ(kind_name(response.error().kind), "Connect") << response.error().detail;
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

}  // namespace
}  // namespace tolmak::net
