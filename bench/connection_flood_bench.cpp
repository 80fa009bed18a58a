// How a protected gateway under a desktop session's descriptor limits
// answers clients that hold a key while a local client without one floods
// it. Each flood runs for a bounded time:
//  - silent, one-byte: 2,000 connections that reopen whatever the gateway
//    ends, silent or each sending one byte; measured: /health on a new
//    connection and /v1/models on pooled kept-alive connections.
//  - pipelined: 1,000 connections each keeping 800 "GET /nope" requests in
//    flight (a batch in one write, the next once all are answered).
//  - held: as many connections as the gateway's cap, each sending one
//    "GET /nope" and kept once answered, reopened at once when the gateway
//    ends one; held-refreshed: the same with every connection also closed
//    and reopened once a second, their turns spread over it.
//  - closed-loop-bursts: flooding children, each with as many connections
//    as the gateway's cap sending "GET /nope" again as soon as it is
//    answered (reopened when ended), plus 300 new connections every 200 ms,
//    each bringing a whole "GET /nope" and leaving once answered.
//  - split-head: three floods in turn, 12 s each: keyless connections held
//    past the cap and short of its bound (cap + margin less an eighth of
//    the margin), each sending one "GET /nope" and kept once answered;
//    silent keyless connections a tenth past the bound; and
//    closed-loop-bursts. The first two reopen whatever the gateway ends.
// Under the pipelined and held floods, three keyed clients ask for
// /v1/models: on a new connection written at once, on a new connection
// written 20 ms after it connected (as a client that connects first and
// writes later may), and on one pooled kept-alive connection (1.5 s between
// requests under the held floods, a short pause otherwise). Under the
// closed-loop-bursts flood: the most descriptors this process held, beside
// the gateway's cap and margin and what the process holds itself;
// /v1/models on new connections written at once and on a pooled connection
// opened, its key checked, before the flood; and streamed chats of about a
// second each, back to back. Under the split-head floods, four keyed clients
// ask for /v1/models on a new connection per request, about 20 ms apart,
// each head written at once after connecting but in two writes, its first
// 30 bytes and then the rest, 0, 0.2, 1 or 5 ms apart. A busy 503 counts as
// answered: the queue of 16 may rightly be full of the flood's requests.
// The runtime behind the gateway answers every GET at once with its models
// and streams a chat as 20 events 50 ms apart, each request on a thread of
// its own. Prints figures beside their targets; asserts nothing.
//
// Options:
//   --hard N     lowers the hard descriptor limit, with the soft one, to N
//                before anything starts, as in a session whose soft and hard
//                limits are both 1,024; floods then open only what fits.
//   --raise      raises the soft descriptor limit to the hard one, as the
//                program does when it starts, instead of lowering it to
//                1,024: the gateway's cap is then its full 1,024.
//   --loops N    flooding children of the closed-loop-bursts flood, alone
//                or among the split-head ones (1).
//   --only NAME  runs one flood: silent, one-byte, pipelined, held,
//                held-refreshed, closed-loop-bursts or split-head (its
//                three in turn).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/body_reading.hpp"
#include "gateway/running_gateway.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "platform/descriptor_limit.hpp"
#include "protected_gateway.hpp"
#include "support/descriptor_pressure.hpp"
#include "support/raw_connection.hpp"

namespace {

using namespace tolmak;
using namespace tolmak::bench;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::string_view kModels = R"({"object":"list","data":[{"id":"tolmak3.8-27b","object":"model"}]})";
constexpr auto kAnswerLimit = 5s;
// Where a head written in two pieces is cut: within its Host line, before
// the key.
constexpr std::size_t kFirstPiece = 30;
using End = testing::RawConnection::End;

// A chat streamed as a runtime generating it would send it: each read waits
// for the next event, `events` of them `gap` apart, then the finishing
// chunk and [DONE].
class PacedStream final : public ByteReader {
 public:
  PacedStream(int events, std::chrono::milliseconds gap) : events_(events), gap_(gap) {}

  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    if (at_ == pending_.size()) {
      if (next_ > events_) return 0;
      if (next_ < events_) {
        std::this_thread::sleep_for(gap_);
        pending_ = R"(data: {"id":"c","object":"chat.completion.chunk","model":"tolmak3.8-27b","choices":[{"index":0,"delta":{"content":"word "},"finish_reason":null}]})"
                   "\n\n";
      } else {
        pending_ = R"(data: {"id":"c","object":"chat.completion.chunk","model":"tolmak3.8-27b","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                   "\n\ndata: [DONE]\n\n";
      }
      ++next_;
      at_ = 0;
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - at_);
    std::copy_n(pending_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  int events_;
  std::chrono::milliseconds gap_;
  int next_ = 0;  // the next event to send; events_ is the finishing one
  std::string pending_;
  std::size_t at_ = 0;
};

// The runtime behind the gateway: every GET answered at once with the
// models, a POST with a chat streamed over about a second. Each request is
// answered on a thread of its own, so a stream in progress holds up nothing
// else; the threads are joined as they finish and when the runtime goes.
class Upstream {
 public:
  Upstream() {
    if (auto bound = net::HttpServer::bind(0)) server_ = std::move(*bound);
    if (server_) receiving_ = std::thread([this] { receive(); });
  }
  ~Upstream() {
    stop_ = true;
    if (receiving_.joinable()) receiving_.join();
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  struct Answering {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void receive() {
    std::vector<Answering> answering;
    while (!stop_) {
      std::erase_if(answering, [](Answering& a) {
        if (!a.done->load()) return false;
        a.thread.join();
        return true;
      });
      auto received = server_->receive(std::chrono::milliseconds(50));
      if (!received) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a failure that may pass
        continue;
      }
      if (!*received) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread thread([request = std::shared_ptr<net::ServerRequest>(std::move(*received)), done] {
        answer(*request);
        *done = true;
      });
      answering.push_back({std::move(thread), std::move(done)});
    }
    for (auto& a : answering) a.thread.join();
  }

  static void answer(net::ServerRequest& request) {
    // The body is read to its end so that the connection may be kept; a
    // chat's is small, and a larger one is left unread.
    char piece[4096];
    for (std::size_t read = 0; read <= 64 * 1024;) {
      auto n = request.read_body(piece);
      if (!n || *n == 0) break;
      read += *n;
    }
    net::ServerResponse response;
    if (request.method() == "POST") {
      response.content_type = "text/event-stream";
      response.body = std::make_unique<PacedStream>(20, std::chrono::milliseconds(50));
    } else {
      response.content_type = "application/json";
      response.content_length = kModels.size();
      response.body = std::make_unique<gateway::BytesReader>(std::string(kModels));
    }
    request.respond(std::move(response));
  }

  std::unique_ptr<net::HttpServer> server_;
  std::atomic<bool> stop_{false};
  std::thread receiving_;
};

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

// How one keyed client's requests went.
struct Tally {
  std::vector<double> ms;  // answered ones, from the write to the whole answer
  int ok = 0;
  int busy = 0;
  int other = 0;  // answered with any other status
  std::string last_other;  // the last one's status and the start of its body, to tell what it was
  int reset = 0;
  int closed = 0;  // ended before a whole answer, or a pooled connection ended while it waited
  int timed_out = 0;

  void count(End end) {
    if (end == End::reset) ++reset;
    if (end == End::closed) ++closed;
    if (end == End::timed_out) ++timed_out;
  }
  void count(const std::string& answer, End end, double delay) {
    if (end != End::complete) {
      count(end);
      return;
    }
    ms.push_back(delay);
    const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    const std::size_t body = answer.find("\r\n\r\n");
    if (status == 200) {
      ++ok;
    } else if (status == 503 && answer.find("gateway_busy", body) != std::string::npos) {
      ++busy;
    } else {
      ++other;
      last_other = std::to_string(status) + " " + answer.substr(body == std::string::npos ? 0 : body + 4, 160);
      std::replace_if(last_other.begin(), last_other.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
  }
};

void print(const char* what, Tally t, const char* target) {
  std::sort(t.ms.begin(), t.ms.end());
  std::printf("  %-36s p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms; %3d answered 200, %3d busy, %3d failed"
              " (%d reset, %d closed, %d timed out)",
              what, percentile(t.ms, 0.5), percentile(t.ms, 0.99), t.ms.empty() ? -1.0 : t.ms.back(), t.ok, t.busy,
              t.reset + t.closed + t.timed_out, t.reset, t.closed, t.timed_out);
  if (t.other > 0) std::printf(", %d other answers (last: %s)", t.other, t.last_other.c_str());
  std::printf("  [target: %s]\n", target);
}

// One keyed client: new connections, or one pooled connection kept alive.
struct Client {
  const char* what;
  bool pooled = false;
  std::chrono::milliseconds late{0};  // a new connection's wait between connect and write
  // Writes the request in two pieces, the first kFirstPiece bytes and then
  // the rest, this far apart; unset: in one write.
  std::optional<std::chrono::microseconds> split_gap;
  std::chrono::milliseconds pause{0};  // between requests
  std::chrono::milliseconds answer_limit = kAnswerLimit;
  // An answer of 200 counts whole only once its stream closed with [DONE].
  bool streamed = false;
};

// One request of `client` on `c`. A pooled connection the gateway ended
// while it waited counts as closed, and the request goes on a new one, as
// a pool would send it.
void ask_once(const Client& client, std::unique_ptr<testing::RawConnection>& c, std::uint16_t port,
              const std::string& request, Tally& tally) {
  if (client.pooled && c && c->ended_by_peer()) {
    tally.count(End::closed);
    c.reset();
  }
  if (!c) {
    const auto t = Steady::now();
    c = std::make_unique<testing::RawConnection>(port, kAnswerLimit);
    if (!c->connected()) {
      tally.count(Steady::now() - t >= kAnswerLimit ? End::timed_out : End::reset);
      c.reset();
      return;
    }
    if (client.late.count() > 0) std::this_thread::sleep_for(client.late);
  }
  const auto t = Steady::now();
  End end = End::complete;
  bool sent = false;
  if (client.split_gap && request.size() > kFirstPiece) {
    sent = c->send(std::string_view(request).substr(0, kFirstPiece));
    if (sent && client.split_gap->count() > 0) std::this_thread::sleep_for(*client.split_gap);
    sent = sent && c->send(std::string_view(request).substr(kFirstPiece));
  } else {
    sent = c->send(request);
  }
  const std::string answer = sent ? c->read_response(client.answer_limit, &end) : std::string();
  if (answer.empty() && end == End::complete) end = End::reset;  // the write failed
  if (client.streamed && end == End::complete && answer.starts_with("HTTP/1.1 200") &&
      answer.find("data: [DONE]") == std::string::npos) {
    end = End::closed;  // cut short
  }
  tally.count(answer, end, Ms(Steady::now() - t).count());
  if (!client.pooled || end != End::complete) c.reset();
}

// Asks until `until` or 1,000 requests, whichever comes first.
// A pooled client may bring the connection it already holds.
Tally run_client(const Client& client, std::uint16_t port, const std::string& request, Steady::time_point until,
                 std::unique_ptr<testing::RawConnection> c = nullptr) {
  Tally tally;
  for (int i = 0; i < 1000 && Steady::now() < until; ++i) {
    ask_once(client, c, port, request, tally);
    std::this_thread::sleep_until(std::min(until, Steady::now() + client.pause));
  }
  return tally;
}

// `clients` at once, one thread each, for `length`, each printed beside
// `target`.
void measure_side_by_side(std::span<const Client> clients, std::uint16_t port, const std::string& request,
                          std::chrono::seconds length, const char* target) {
  const auto until = Steady::now() + length;
  std::vector<Tally> tallies(clients.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] { tallies[i] = run_client(clients[i], port, request, until); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < clients.size(); ++i) print(clients[i].what, tallies[i], target);
}

// Two keyed clients on new connections and `pooled` at once for `length`,
// each printed beside `target`.
void measure_keyed(std::uint16_t port, const std::string& request, const Client& pooled, std::chrono::seconds length,
                   const char* target) {
  const Client clients[] = {
      {.what = "new connection, written at once:", .pause = 100ms},
      {.what = "new connection, written 20 ms late:", .late = 20ms, .pause = 100ms},
      pooled,
  };
  measure_side_by_side(clients, port, request, length, target);
}

// The first floods: silent or one-byte connections, with /health on new
// connections and /v1/models on five pooled ones that predate the flood.
void silent_or_one_byte(std::uint16_t port, const std::string& models, std::size_t connections,
                        const char* first_bytes) {
  std::printf("%zu reopening connections that send %s:\n", connections, *first_bytes ? "one byte" : "nothing");
  std::vector<std::unique_ptr<testing::RawConnection>> pooled;
  for (int i = 0; i < 5; ++i) {
    pooled.push_back(std::make_unique<testing::RawConnection>(port));
    pooled.back()->send(models);
    pooled.back()->read_response(5s);
  }
  testing::ConnectionFlood flood({.port = port, .connections = connections, .first_bytes = first_bytes});
  if (!flood.wait_opened(60s)) {
    std::printf("  the flood did not open its connections\n");
    return;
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

// The keyless requests and the keyed ones, with the gateway's Host.
struct Requests {
  std::string nope;
  std::string models;
  std::string chat;  // streamed
};

// How the gateway's server is sized under the limits in force.
struct Sizing {
  std::size_t soft_limit = 0;
  std::size_t cap = 0;
  std::size_t margin = 0;  // how far past the cap a new connection with a whole request may take it
};

// The closed-loop-bursts flood's heading.
void print_closed_loop_bursts(std::size_t loops, std::size_t connections) {
  // A child holds only as many burst connections at once as its descriptors
  // leave; under a low hard limit a burst is cut short.
  const std::size_t room = testing::flood_room();
  std::printf("%zu flooding %s, each with %zu keyless connections asking again as soon as answered (reopened when"
              " ended) and 300 new ones every 200 ms (at most %zu held at once), each with a whole keyless request:\n",
              loops, loops == 1 ? "child" : "children", connections, room > connections ? room - connections : 0);
}

// `loops` flooding children, each with `connections` keyless connections
// that ask again as soon as they are answered, reopened when ended, plus
// 300 new ones every 200 ms that each bring a whole keyless request. Empty
// when a child did not open its connections.
std::vector<std::unique_ptr<testing::ConnectionFlood>> start_closed_loop_bursts(std::uint16_t port,
                                                                                const std::string& nope,
                                                                                std::size_t loops,
                                                                                std::size_t connections) {
  std::vector<std::unique_ptr<testing::ConnectionFlood>> floods;
  for (std::size_t i = 0; i < loops; ++i) {
    floods.push_back(std::make_unique<testing::ConnectionFlood>(testing::FloodOptions{
        .port = port, .connections = connections, .request = nope, .burst = 300, .burst_period = 200ms}));
  }
  bool opened = true;
  for (auto& flood : floods) opened = flood->wait_opened(60s) && opened;
  if (!opened) floods.clear();
  return floods;
}

// The closed-loop-bursts flood. The most descriptors this process holds is
// sampled every 2 ms from just before the flood to its end, through a
// listing opened before it, so that a count taken at the limit still
// succeeds.
void closed_loop_bursts(std::uint16_t port, const Requests& requests, std::size_t loops, std::size_t connections,
                        const Sizing& sizing) {
  print_closed_loop_bursts(loops, connections);
  testing::DescriptorCounter counter;
  // The gateway lets an earlier flood's connections go within moments of
  // its end: what the process holds is counted once the count stops falling.
  std::size_t before = counter.count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = counter.count();
    const bool settled = now >= before;
    before = now;
    if (settled) break;
  }
  // What the process holds itself besides: the measuring clients' own ends
  // of their connections, and each worker's connection to the runtime, both
  // of whose ends are in this process.
  constexpr std::size_t kClientEnds = 3;
  const std::size_t own = before + kClientEnds + 2 * gateway::kRequestWorkers;
  // The pooled client's connection is open, its key checked, before the
  // flood starts: a pool the key holder already had.
  auto pooled = std::make_unique<testing::RawConnection>(port);
  if (!pooled->send(requests.models) || !pooled->read_response(kAnswerLimit).starts_with("HTTP/1.1 200")) {
    std::printf("  the pooled connection was not served before the flood\n");
    return;
  }
  std::atomic<bool> sampling{true};
  std::size_t most = 0;
  std::size_t samples = 0;
  std::size_t at_limit = 0;
  std::thread sampler([&] {
    while (sampling) {
      const std::size_t held = counter.count();
      most = std::max(most, held);
      ++samples;
      if (held >= sizing.soft_limit) ++at_limit;
      std::this_thread::sleep_for(2ms);
    }
  });
  {
    const auto floods = start_closed_loop_bursts(port, requests.nope, loops, connections);
    if (!floods.empty()) {
      std::this_thread::sleep_for(1s);  // the closed loops and the first bursts settle
      const Client clients[] = {
          {.what = "new connection, written at once:", .pause = 100ms},
          {.what = "pooled connection, 1.5 s apart:", .pooled = true, .pause = 1500ms},
          // A stream takes about a second, more while it waits for a worker.
          {.what = "streamed chat (about 1 s), back to back:", .answer_limit = 10s, .streamed = true},
      };
      const auto until = Steady::now() + 15s;
      Tally tallies[std::size(clients)];
      std::vector<std::thread> threads;
      threads.emplace_back([&] { tallies[0] = run_client(clients[0], port, requests.models, until); });
      threads.emplace_back(
          [&] { tallies[1] = run_client(clients[1], port, requests.models, until, std::move(pooled)); });
      threads.emplace_back([&] { tallies[2] = run_client(clients[2], port, requests.chat, until); });
      for (auto& t : threads) t.join();
      sampling = false;
      sampler.join();
      std::printf("  %-36s %zu, soft limit %zu (at it in %zu of %zu samples); cap %zu + margin %zu + %zu the"
                  " process holds itself (%zu before the flood, %zu clients' own ends, %zu for the workers' runtime"
                  " connections) = %zu  [target: at most cap + margin + what the process itself holds]\n",
                  "most descriptors held:", most, sizing.soft_limit, at_limit, samples, sizing.cap, sizing.margin, own,
                  before, kClientEnds, own - before - kClientEnds, sizing.cap + sizing.margin + own);
      print(clients[0].what, tallies[0],
            loops > 1 ? "every one answered, none reset; p50 <= 100 ms, max <= 1,000 ms"
                      : "every one answered, none reset; p50 <= 50 ms, max <= 1,000 ms");
      print(clients[1].what, tallies[1], "never ended");
      print(clients[2].what, tallies[2], "every one whole");
    } else {
      std::printf("  the flood did not open its connections\n");
    }
  }
  if (sampler.joinable()) {
    sampling = false;
    sampler.join();
  }
}

// Four keyed clients whose heads come in two writes, under three keyless
// floods in turn. A new connection whose head has begun must not be taken
// for a slow-head attacker, whatever crowds the gateway.
void split_heads(std::uint16_t port, const Requests& requests, std::size_t loops, const Sizing& sizing,
                 std::size_t room) {
  const Client clients[] = {
      {.what = "head in two writes, back to back:", .split_gap = 0us, .pause = 20ms},
      {.what = "head in two writes, 0.2 ms apart:", .split_gap = 200us, .pause = 20ms},
      {.what = "head in two writes, 1 ms apart:", .split_gap = 1ms, .pause = 20ms},
      {.what = "head in two writes, 5 ms apart:", .split_gap = 5ms, .pause = 20ms},
  };
  const auto measure = [&] {
    std::this_thread::sleep_for(1s);  // the flood settles
    measure_side_by_side(clients, port, requests.models, 12s,
                         "every request answered (200 or the busy 503), none reset");
  };
  const std::size_t bound = sizing.cap + sizing.margin;
  {
    // Past the cap the gateway makes room among idle connections; short of
    // the bound, so that a whole request still finds a seat.
    const std::size_t connections = std::min(bound - sizing.margin / 8, room);
    std::printf("%zu keyless connections held past the cap of %zu and short of its bound of %zu, reopened when"
                " ended:\n", connections, sizing.cap, bound);
    testing::ConnectionFlood flood({.port = port, .connections = connections, .request = requests.nope, .hold = true});
    if (flood.wait_opened(60s)) {
      measure();
    } else {
      std::printf("  the flood did not open its connections\n");
    }
  }
  std::this_thread::sleep_for(1s);  // the gateway lets the last flood go
  {
    const std::size_t connections = std::min(bound + bound / 10, room);
    std::printf("%zu silent keyless connections past the bound of %zu, reopened when ended:\n", connections, bound);
    testing::ConnectionFlood flood({.port = port, .connections = connections});
    if (flood.wait_opened(60s)) {
      measure();
    } else {
      std::printf("  the flood did not open its connections\n");
    }
  }
  std::this_thread::sleep_for(1s);
  {
    const std::size_t connections = std::min(sizing.cap, room);
    print_closed_loop_bursts(loops, connections);
    if (const auto floods = start_closed_loop_bursts(port, requests.nope, loops, connections); !floods.empty()) {
      measure();
    } else {
      std::printf("  the flood did not open its connections\n");
    }
  }
  std::this_thread::sleep_for(1s);
}

// Lowers both descriptor limits to `hard`; never raises them.
bool lower_hard_limit(rlim_t hard) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  files.rlim_max = std::min(files.rlim_max, hard);
  files.rlim_cur = std::min(files.rlim_cur, files.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max <= hard;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  std::size_t loops = 1;
  bool raise = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hard" && i + 1 < argc && std::strtoull(argv[i + 1], nullptr, 10) > 0) {
      if (!lower_hard_limit(std::strtoull(argv[++i], nullptr, 10))) {
        std::printf("the hard descriptor limit could not be lowered to %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--raise") {
      raise = true;
    } else if (arg == "--loops" && i + 1 < argc && std::strtoull(argv[i + 1], nullptr, 10) > 0 &&
               std::strtoull(argv[i + 1], nullptr, 10) <= 16) {
      loops = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::printf("usage: %s [--hard N] [--raise] [--loops 1..16]"
                  " [--only silent|one-byte|pipelined|held|held-refreshed|closed-loop-bursts|split-head]\n",
                  argv[0]);
      return 2;
    }
  }
  const auto wanted = [&](std::string_view name) { return only.empty() || only == name; };

  // Before any thread starts, as the program raises its own.
  if (raise) {
    if (auto raised = platform::raise_open_descriptor_limit(); !raised) {
      std::printf("the soft descriptor limit could not be raised: %s\n", std::strerror(raised.error()));
      return 1;
    }
  }
  std::optional<testing::ScopedSoftDescriptorLimit> desktop;
  if (!raise) {
    desktop.emplace(1024);
    if (!desktop->in_force()) {
      std::printf("the soft descriptor limit could not be lowered to 1,024\n");
      return 1;
    }
  }
  Upstream upstream;
  if (upstream.port() == 0) {
    std::printf("the runtime's server did not start\n");
    return 1;
  }
  auto keys = std::make_shared<FixedStore>();
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const Store store = make_store(base, 1, *keys);
  auto gateway = start_bench_gateway(upstream.port(), &store, keys, "tolmak-flood-bench-" + std::to_string(::getpid()));
  if (!gateway) {
    std::printf("the gateway did not start\n");
    std::filesystem::remove_all(store.root);
    return 1;
  }
  const std::uint16_t port = gateway->config.port;
  // Sized as start_gateway sizes its server, under the same limits.
  net::HttpServerLimits limits;
  limits.reserved_descriptors += gateway::kRequestWorkers;
  std::size_t cap = 0;
  std::size_t margin = 0;
  if (auto probe = net::HttpServer::bind(0, limits)) {
    cap = (*probe)->connection_cap();
    margin = (*probe)->connection_bound() - cap;
  }
  const std::size_t room = testing::flood_room();
  rlimit files{};
  (void)::getrlimit(RLIMIT_NOFILE, &files);
  std::printf("descriptor limits: soft %llu, hard %llu; the gateway's connection cap %zu; a flood fits %zu\n",
              static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(files.rlim_max), cap,
              room);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string models = "GET /v1/models HTTP/1.1\r\n" + host + "Authorization: Bearer " + store.first_secret +
                             "\r\n\r\n";
  const std::string nope = "GET /nope HTTP/1.1\r\n" + host + "\r\n";
  const std::string chat_body =
      R"({"model":"tolmak3.8-27b","stream":true,"messages":[{"role":"user","content":"Say something."}]})";
  const std::string chat = "POST /v1/chat/completions HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                           store.first_secret + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(chat_body.size()) + "\r\n\r\n" + chat_body;

  for (const char* first_bytes : {"", "G"}) {
    if (!wanted(*first_bytes ? "one-byte" : "silent")) continue;
    silent_or_one_byte(port, models, std::min<std::size_t>(2000, room), first_bytes);
    std::this_thread::sleep_for(1s);  // the gateway lets the last flood go
  }

  if (wanted("pipelined")) {
    const std::size_t connections = std::min<std::size_t>(1000, room);
    std::printf("%zu keyless connections, each keeping 800 pipelined requests in flight:\n", connections);
    testing::ConnectionFlood flood({.port = port, .connections = connections, .request = nope, .pipelined = 800});
    if (flood.wait_opened(60s)) {
      std::this_thread::sleep_for(1s);
      const Client pooled{.what = "pooled connection, 50 ms apart:", .pooled = true, .pause = 50ms};
      measure_keyed(port, models, pooled, 15s, "p50 <= 50 ms, max <= 500 ms");
    } else {
      std::printf("  the flood did not open its connections\n");
    }
    std::this_thread::sleep_for(1s);
  }

  for (const auto refresh : {0ms, 1000ms}) {
    if (!wanted(refresh.count() > 0 ? "held-refreshed" : "held")) continue;
    const std::size_t connections = std::min(cap, room);
    std::printf("%zu keyless connections held at the cap, reopened when ended%s:\n", connections,
                refresh.count() > 0 ? ", each also refreshed once a second" : "");
    testing::ConnectionFlood flood(
        {.port = port, .connections = connections, .request = nope, .hold = true, .refresh = refresh});
    if (flood.wait_opened(60s)) {
      std::this_thread::sleep_for(2s);  // every one answered and held
      const Client pooled{.what = "pooled connection, 1.5 s apart:", .pooled = true, .pause = 1500ms};
      measure_keyed(port, models, pooled, 15s, "0 keyed clients reset");
    } else {
      std::printf("  the flood did not open its connections\n");
    }
    std::this_thread::sleep_for(1s);
  }

  const Sizing sizing{.soft_limit = static_cast<std::size_t>(std::min<rlim_t>(files.rlim_cur, SIZE_MAX)),
                      .cap = cap,
                      .margin = margin};
  if (wanted("closed-loop-bursts")) {
    closed_loop_bursts(port, {.nope = nope, .models = models, .chat = chat}, loops, std::min(cap, room), sizing);
    std::this_thread::sleep_for(1s);
  }

  if (wanted("split-head")) split_heads(port, {.nope = nope, .models = models, .chat = chat}, loops, sizing, room);

  gateway.reset();
  std::filesystem::remove_all(store.root);
  return 0;
}
