// What the gateway does with a client's connection when its answer is cut
// short or the client gives up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/support/gateway_fixture.hpp"
#include "support/descriptor_pressure.hpp"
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

// A local runtime that answers /health at once (unless told to hold it too)
// and holds every other request until the gateway closes its connection:
// before the answer's head, or, when the request body holds "mid-body",
// after the head and a first piece of the body. Counts the held connections
// and those the gateway closed.
class HoldingUpstream {
 public:
  enum class Health { Answered, Held };
  explicit HoldingUpstream(Health health = Health::Answered) : health_(health) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the upstream could not listen";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~HoldingUpstream() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    ::close(listener_);
  }
  HoldingUpstream(const HoldingUpstream&) = delete;
  HoldingUpstream& operator=(const HoldingUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  int held() const { return held_count_.load(); }
  int closed() const { return closed_count_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      handlers_.emplace_back([this, fd] { handle(fd); });
    }
  }

  static std::string read_request(int fd) {
    std::string in;
    char piece[4096];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        const std::size_t length = at < head_end ? std::strtoull(in.c_str() + at + 16, nullptr, 10) : 0;
        if (in.size() >= head_end + 4 + length) return in;
      }
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return in;
      in.append(piece, static_cast<std::size_t>(n));
    }
  }

  static void send_text(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  void handle(int fd) {
    const std::string request = read_request(fd);
    if (health_ == Health::Answered && request.starts_with("GET /health ")) {
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nhealthy");
      ::close(fd);
      return;
    }
    if (request.find("mid-body") != std::string::npos) {
      if (request.find("\"stream\":true") != std::string::npos) {
        const std::string event =
            R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"hi"},"finish_reason":null}]})"
            "\n\n";
        std::string chunk = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        send_text(fd, chunk + size + event + "\r\n");
      } else {
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":");
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(fd);
    }
    ++held_count_;
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
    if (!stopping_) ++closed_count_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(std::find(held_.begin(), held_.end(), fd));
    }
    ::close(fd);
  }

  Health health_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> held_count_{0};
  std::atomic<int> closed_count_{0};
  std::mutex mutex_;
  std::vector<int> held_;  // guarded by mutex_
  std::vector<std::thread> handlers_;  // the acceptor's own until it has ended
  std::thread acceptor_;
};

// Waits up to `limit` for `done`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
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

// A client that gives up (a user cancelling) frees its worker at once, and
// the local runtime sees its connection close so it can stop generating;
// both routes, streamed or not, whether the wait is for the answer's head or
// for more of its body, and whatever way the client leaves.
TEST_F(GatewayClientConnections, ClientsThatGiveUpFreeTheirWorkersAndTheUpstream) {
  HoldingUpstream upstream;
  start(upstream.port(), false);
  const std::string anthropic_headers = "x-api-key: k\r\nanthropic-version: 2023-06-01\r\n";
  struct Case {
    const char* target;
    std::string headers;
    std::string body;
    void (RawConnection::*leave)();
  } cases[] = {
      {"/v1/chat/completions", "", R"({"model":"m","messages":[{"role":"user","content":"before-head"}]})",
       &RawConnection::close},
      {"/v1/chat/completions", "",
       R"({"model":"m","stream":true,"messages":[{"role":"user","content":"mid-body"}]})", &RawConnection::reset},
      {"/v1/messages", anthropic_headers,
       R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"mid-body"}]})",
       &RawConnection::shut_sending},
      {"/v1/messages", anthropic_headers,
       R"({"model":"m","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"before-head"}]})",
       &RawConnection::reset},
  };
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const Case& test : cases) {
    clients.push_back(std::make_unique<RawConnection>(port_));
    clients.back()->send(std::string("POST ") + test.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(port_) + "\r\n" + test.headers +
                         "Content-Length: " + std::to_string(test.body.size()) + "\r\n\r\n" + test.body);
  }
  ASSERT_TRUE(eventually([&] { return upstream.held() == 4; }, 5s)) << upstream.held();
  // The streamed answer is under way before its client leaves.
  EXPECT_NE(clients[1]->read_until("chat.completion.chunk", 5s).find("chat.completion.chunk"), std::string::npos);
  for (std::size_t i = 0; i < clients.size(); ++i) ((*clients[i]).*cases[i].leave)();

  EXPECT_TRUE(eventually([&] { return upstream.closed() == 4; }, 2s)) << upstream.closed();
  const auto before = std::chrono::steady_clock::now();
  auto health = call("GET", "/health", {}, {}, 3s);
  ASSERT_TRUE(health.has_value()) << health.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(health->body, "healthy");
}

// A client may shut its sending side right after its request. What does
// not wait on the local runtime is answered; a request that does counts as
// given up (such a client cannot be told from one that left), so nothing is
// written to it, not a false "could not reach the runtime", and the
// runtime's connection closes. The same holds for a client that leaves
// while the runtime's answer is arriving. The runtime holds /health too: a
// busy machine may pause this thread between the request and the
// half-close, and a runtime that answered at once would then have been
// relayed before the client gave up.
TEST_F(GatewayClientConnections, HalfClosedRequestsAreAnsweredUnlessTheyWaitOnTheRuntime) {
  HoldingUpstream upstream(HoldingUpstream::Health::Held);
  start(upstream.port(), false);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const auto post = [&](const char* target, const std::string& headers, const std::string& body) {
    return std::string("POST ") + target + " HTTP/1.1\r\n" + host + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    bool leave_once_held;  // half-close only once the runtime holds the request
    const char* answer;    // the answer's first line, or none
  } cases[] = {
      {"no route", "GET /nope HTTP/1.1\r\n" + host + "\r\n", false, "HTTP/1.1 404 Not Found\r\n"},
      {"refused body", post("/v1/chat/completions", "", "{"), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"health", "GET /health HTTP/1.1\r\n" + host + "\r\n", false, nullptr},
      {"chat", post("/v1/chat/completions", "", kChat), false, nullptr},
      {"messages, left mid-answer",
       post("/v1/messages", "x-api-key: k\r\nanthropic-version: 2023-06-01\r\n",
            R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"mid-body"}]})"),
       true, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RawConnection c(port_);
    const int held = upstream.held();
    c.send(test.request);
    if (test.leave_once_held) {
      ASSERT_TRUE(eventually([&] { return upstream.held() > held; }, 5s));
    }
    c.shut_sending();
    bool reset = true;
    bool timed_out = true;
    const std::string all = c.read_to_close(5s, &reset, &timed_out);
    EXPECT_FALSE(reset);
    EXPECT_FALSE(timed_out);
    if (test.answer) {
      EXPECT_TRUE(all.starts_with(test.answer)) << all;
    } else {
      EXPECT_EQ(all, "");
    }
  }
  // Whether a request that was given up at once reached the runtime at all
  // depends on when the half-close came; the one left mid-answer did.
  EXPECT_TRUE(eventually([&] { return upstream.held() >= 1 && upstream.closed() == upstream.held(); }, 5s))
      << upstream.closed() << " of " << upstream.held();
}

// An idle kept-alive connection ends in order, so a pooled client reads an
// end of stream, not a reset, and reconnects for its next request.
TEST_F(GatewayClientConnections, IdleKeptAliveConnectionsEndWithAnEndOfStream) {
  GatewayServerOptions options;
  options.limits.idle_timeout = 300ms;
  start(testing::free_port(), false, options);
  RawConnection c(port_);
  c.send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  ASSERT_TRUE(c.read_response(5s).starts_with("HTTP/1.1 404"));
  bool reset = true;
  bool timed_out = true;
  EXPECT_EQ(c.read_to_close(5s, &reset, &timed_out), "");
  EXPECT_FALSE(reset);
  EXPECT_FALSE(timed_out);
}

// A connection on which a key passed the check is trusted for as long as it
// lasts, whatever its later requests show: when the server needs room at its
// bound, an idle one without trust ends in order for a newcomer, and a
// trusted one never does: the newcomer waits to be accepted until a seat
// frees. A gateway without key protection cannot tell clients apart: it
// trusts all, and its longest idle connection ends for a newcomer. With a
// cap of one connection and no margin, a newcomer that writes a moment
// after it connects shows which way it went.
TEST_F(GatewayClientConnections, AKeyThatPassesItsCheckMakesItsConnectionTrusted) {
  ScriptedHttpServer upstream{tolmak::testing::answer_with(
      tolmak::testing::http_response(200, "OK", {{"Content-Type", "application/json"}}, testing::kModelsBody))};
  const std::string key = "vzk_trusted_connection_key";
  add_key(key);
  struct Case {
    const char* name;
    bool protect;
    std::string target;
    std::string headers;
    const char* status;
    bool newcomer_waits;  // else the first connection ends for it
  } cases[] = {
      {"a valid key", true, "/v1/models", "Authorization: Bearer " + key + "\r\n", "HTTP/1.1 200", true},
      {"a valid key as x-api-key", true, "/v1/models", "x-api-key: " + key + "\r\n", "HTTP/1.1 200", true},
      {"no key", true, "/v1/models", "", "HTTP/1.1 401", false},
      {"a wrong key", true, "/v1/models", "Authorization: Bearer vzk_not_a_key\r\n", "HTTP/1.1 401", false},
      {"a valid key on a path without a key check", true, "/nope", "Authorization: Bearer " + key + "\r\n",
       "HTTP/1.1 404", false},
      {"no key protection", false, "/nope", "", "HTTP/1.1 404", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    GatewayServerOptions options;
    options.limits.max_connections = 1;
    start(upstream.port(), test.protect, options);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string nope = "GET /nope HTTP/1.1\r\n" + host + "\r\n";
    RawConnection first(port_);
    first.send("GET " + test.target + " HTTP/1.1\r\n" + host + test.headers + "\r\n");
    const std::string answer = first.read_response(5s);
    ASSERT_TRUE(answer.starts_with(test.status)) << answer;
    // A later request without a key changes nothing.
    first.send(nope);
    ASSERT_TRUE(first.read_response(5s).starts_with("HTTP/1.1 404"));
    std::this_thread::sleep_for(100ms);  // back with the server, kept alive

    RawConnection newcomer(port_);
    std::this_thread::sleep_for(100ms);
    newcomer.send(nope);
    if (test.newcomer_waits) {
      RawConnection::End end = RawConnection::End::complete;
      EXPECT_EQ(newcomer.read_response(300ms, &end), "") << "a trusted connection made room";
      EXPECT_EQ(end, RawConnection::End::timed_out);
      ASSERT_TRUE(first.send(nope));
      EXPECT_TRUE(first.read_response(5s).starts_with("HTTP/1.1 404")) << "the trusted connection went";
      first.close();  // a seat frees
    } else {
      bool reset = true;
      bool timed_out = true;
      EXPECT_EQ(first.read_to_close(5s, &reset, &timed_out), "");
      EXPECT_FALSE(timed_out) << "the connection that should make room stayed";
      EXPECT_FALSE(reset) << "a kept-alive connection ends in order";
    }
    EXPECT_TRUE(newcomer.read_response(5s).starts_with("HTTP/1.1 404")) << "the newcomer was not served";
  }
}

// A gateway without key protection trusts every connection from the start,
// so at its bound a kept-alive connection outranks a new one that has sent
// nothing yet: the new one ends (a reset) for a newcomer and the kept-alive
// one stays. A protected gateway's kept-alive connection without a key is
// untrusted and ends first, in order, while the new one stays. A cap of two
// connections (and no margin) holds the kept-alive one and the new one.
TEST_F(GatewayClientConnections, WithoutKeyProtectionAKeptAliveConnectionOutranksANewOne) {
  struct Case {
    const char* name;
    bool protect;
    bool kept_alive_stays;  // else the new connection stays
  } cases[] = {
      {"no key protection", false, true},
      {"key protection", true, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    GatewayServerOptions options;
    options.limits.max_connections = 2;
    start(testing::free_port(), test.protect, options);
    const std::string nope = "GET /nope HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    RawConnection kept_alive(port_);
    kept_alive.send(nope);
    ASSERT_TRUE(kept_alive.read_response(5s).starts_with("HTTP/1.1 404"));
    // Its connection goes back to the server just after the answer's last
    // byte; nothing shows when, and a newcomer that came before would find
    // it still with its worker, out of reach either way.
    std::this_thread::sleep_for(100ms);
    RawConnection fresh(port_);  // sends nothing: new for a second
    RawConnection newcomer(port_);
    newcomer.send(nope);
    EXPECT_TRUE(newcomer.read_response(5s).starts_with("HTTP/1.1 404")) << "the newcomer was not served";

    RawConnection& ended = test.kept_alive_stays ? fresh : kept_alive;
    RawConnection& stayed = test.kept_alive_stays ? kept_alive : fresh;
    bool reset = false;
    bool timed_out = true;
    EXPECT_EQ(ended.read_to_close(5s, &reset, &timed_out), "");
    EXPECT_FALSE(timed_out) << "the connection that should make room stayed";
    // A kept-alive connection ends in order; one that sent nothing is reset.
    EXPECT_EQ(reset, test.kept_alive_stays);
    ASSERT_TRUE(stayed.send(nope));
    EXPECT_TRUE(stayed.read_response(5s).starts_with("HTTP/1.1 404")) << "the connection that should stay went";
  }
}

// The busy answer checks no key, yet a client that presents one the gateway
// accepted before keeps a trusted connection: with four workers held and
// sixteen requests queued, its kept-alive connection outlasts a keyless one
// that was answered busy after it, when a newcomer needs room at the cap.
TEST_F(GatewayClientConnections, ABusyAnswerToAKeyAcceptedBeforeLeavesItsConnectionTrusted) {
  ScriptedHttpServer upstream{tolmak::testing::answer_with(
      tolmak::testing::http_response(200, "OK", {{"Content-Type", "application/json"}}, testing::kModelsBody))};
  const std::string key = "vzk_busy_but_known_key";
  add_key(key);
  GatewayServerOptions options;
  options.limits.max_connections = 22;  // the 20 held, the two answered busy
  start(upstream.port(), true, options);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string with_key = "Authorization: Bearer " + key + "\r\n";
  const std::string models = "GET /v1/models HTTP/1.1\r\n" + host;
  {
    RawConnection first(port_);
    first.send(models + with_key + "\r\n");
    ASSERT_TRUE(first.read_response(5s).starts_with("HTTP/1.1 200"));
  }
  std::this_thread::sleep_for(100ms);  // its end reached the gateway
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send("POST /v1/chat/completions HTTP/1.1\r\n" + host + with_key + "Content-Length: 2\r\n\r\n");
    if (i == 3 || i == 19) std::this_thread::sleep_for(300ms);  // the workers, then the queue
  }
  RawConnection keyed(port_);
  keyed.send(models + with_key + "\r\n");
  ASSERT_TRUE(keyed.read_response(5s).starts_with("HTTP/1.1 503"));
  std::this_thread::sleep_for(50ms);
  RawConnection keyless(port_);
  keyless.send(models + "\r\n");
  ASSERT_TRUE(keyless.read_response(5s).starts_with("HTTP/1.1 503"));
  std::this_thread::sleep_for(100ms);  // both back with the server, kept alive

  RawConnection newcomer(port_);
  bool reset = true;
  bool timed_out = true;
  EXPECT_EQ(keyless.read_to_close(5s, &reset, &timed_out), "");
  EXPECT_FALSE(timed_out) << "the keyless connection stayed";
  EXPECT_FALSE(reset);
  timed_out = false;
  keyed.read_to_close(200ms, nullptr, &timed_out);
  EXPECT_TRUE(timed_out) << "the keyed connection ended";
  for (auto& c : held) c->send("{}");
  for (auto& c : held) EXPECT_TRUE(c->read_response(10s).starts_with("HTTP/1.1 400"));
}

// Under a desktop session's soft descriptor limit, a local client without a
// key that floods the gateway with connections (silent, or each sending one
// byte, and reopening whatever the gateway ends) takes it away from nobody:
// health checks on new connections and pooled clients on their kept-alive
// connections, which need a connection to the runtime too, are served.
TEST_F(GatewayClientConnections, FloodsUnderADesktopDescriptorLimitLeaveOtherClientsServed) {
  tolmak::testing::ScopedSoftDescriptorLimit desktop(1024);
  ASSERT_TRUE(desktop.in_force());
  ScriptedHttpServer upstream{tolmak::testing::answer_with(
      tolmak::testing::http_response(200, "OK", {{"Content-Type", "application/json"}}, testing::kModelsBody))};
  const std::string key = "vzk_flood_test_key";
  add_key(key);
  start(upstream.port());
  const std::string models = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nAuthorization: Bearer " + key + "\r\n\r\n";
  for (const char* first_bytes : {"", "G"}) {
    SCOPED_TRACE(std::string("flood connections send \"") + first_bytes + "\"");
    std::vector<std::unique_ptr<RawConnection>> pooled;
    for (int i = 0; i < 5; ++i) {
      pooled.push_back(std::make_unique<RawConnection>(port_));
      pooled.back()->send(models);
      ASSERT_TRUE(pooled.back()->read_response(5s).starts_with("HTTP/1.1 200")) << i;
    }
    tolmak::testing::ConnectionFlood flood({.port = port_, .connections = 2000, .first_bytes = first_bytes});
    ASSERT_TRUE(flood.wait_opened(60s));
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      const auto before = std::chrono::steady_clock::now();
      auto health = call("GET", "/health", {}, {}, 5s);
      ASSERT_TRUE(health.has_value()) << health.error().detail;
      EXPECT_EQ(health->status, 200u);
      EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
      std::this_thread::sleep_for(100ms);
    }
    for (auto& c : pooled) {
      ASSERT_TRUE(c->send(models));
      const std::string answer = c->read_response(5s);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      EXPECT_NE(answer.find("tolmak3.8-27b"), std::string::npos) << answer;
    }
  }
}

}  // namespace
}  // namespace tolmak::gateway
