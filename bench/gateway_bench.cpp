// What the gateway adds over a direct call to an instant local runtime:
// latency percentiles with 1, 10 and 100 keys stored, the data directory on
// tmpfs and on disk (with the settings save's own share), the per-event cost
// of a translated stream, the relay rate of a 32 MiB stream with the peak
// resident size, the rate of an 8 MiB non-streamed answer through the
// Messages translation (beside the plain chat relay of the same body), the
// busy answer's delay while earlier busy clients linger, throughput at 4, 8
// and 20 clients, and how long a configuration command waits for the
// transaction mutex under saturating traffic. Prints figures beside their
// targets; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_store.hpp"
#include "config/transaction_mutex.hpp"
#include "gateway/body_reading.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/running_gateway.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "protected_gateway.hpp"

namespace {

using namespace tolmak;
using namespace tolmak::bench;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// A body of `size` bytes of SSE chat chunks, generated while it is read.
class SseBody final : public ByteReader {
 public:
  // Produces `events` content chunks, then one stop chunk followed by the end marker. Each piece
  // is built only when the previous one has been copied out, so the whole body is never held; a
  // count of zero yields only the stop chunk and the marker.
  explicit SseBody(std::uint64_t events) : events_(events) {}
  // Fills the buffer from pending_, making the next piece whenever it is drained, and returns
  // short only once everything is out; every later call returns 0, the end of body. With events_ =
  // 2, sent_ takes 0 and 1 for the two content chunks, then jumps from 2 to 4 with the closing
  // piece, and 4 == events_ + 2 stops it.
  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    std::size_t n = 0;
    while (n < buffer.size()) {
      if (pending_.empty()) {
        if (sent_ == events_ + 2) break;
        if (sent_ < events_) {
          pending_ = R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"0123456789abcdef0123456789abcdef"},"finish_reason":null}]})"
                     "\n\n";
        } else if (sent_ == events_) {
          pending_ = R"(data: {"id":"c","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                     "\n\ndata: [DONE]\n\n";
          // The closing piece counts twice so sent_ lands on events_ + 2 and the piece is never
          // produced again.
          ++sent_;
        }
        ++sent_;
        at_ = 0;
      }
      // A piece may straddle calls; at_ keeps how far into it the previous call got.
      const std::size_t take = std::min(buffer.size() - n, pending_.size() - at_);
      std::copy_n(pending_.data() + at_, take, buffer.data() + n);
      n += take;
      at_ += take;
      if (at_ == pending_.size()) pending_.clear();
    }
    return n;
  }

 private:
  std::uint64_t events_;
  // sent_ counts pieces made so far, at_ the bytes of pending_ already copied out.
  std::uint64_t sent_ = 0;
  std::string pending_;
  std::size_t at_ = 0;
};

// A chat completion of exactly `size` bytes whose text fills what the frame leaves.
std::string whole_answer(std::size_t size) {
  const std::string head =
      R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")";
  const std::string tail =
      R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// The instant runtime: answers each request on a thread of its own.
class Upstream {
 public:
  // Port 0 lets the system pick a free port; one thread takes requests and hands each to a
  // detached thread, so a long stream never delays the next request.
  Upstream() : server_(std::move(*net::HttpServer::bind(0))) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms timeout bounds how long the destructor waits for stop_ to be seen.
        auto r = server_->receive(std::chrono::milliseconds(50));
        if (!r || !*r) continue;
        std::thread([request = std::shared_ptr<net::ServerRequest>(std::move(*r))] { answer(*request); }).detach();
      }
    });
  }
  // Joins only the receiving loop; request threads already detached run on by themselves.
  ~Upstream() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Reads the whole request body first, then picks the answer from it: a POST containing "whole "
  // gets a fixed-size JSON answer, any other POST an SSE stream, and any other method the model
  // list.
  static void answer(net::ServerRequest& request) {
    std::string body;
    char piece[4096];
    for (;;) {
      auto n = request.read_body(piece);
      if (!n || *n == 0) break;
      body.append(piece, *n);
    }
    net::ServerResponse response;
    if (const auto whole_at = body.find("whole "); request.method() == "POST" && whole_at != std::string::npos) {
      // "whole N" in the prompt text: one non-streamed answer of N bytes.
      std::string whole = whole_answer(std::stoull(body.substr(whole_at + 6)));
      response.content_type = "application/json";
      // The JSON answer carries its length; the stream below sets none.
      response.content_length = whole.size();
      response.body = std::make_unique<gateway::BytesReader>(std::move(whole));
    } else if (request.method() == "POST") {
      // {"events": N} in the prompt text picks the stream's length.
      const auto at = body.find("events ");
      // Without "events " in the body the stream is 1000 events; "events 20000" gives 20,000,
      // since stoull stops at the first non-digit.
      const std::uint64_t events = at == std::string::npos ? 1000 : std::stoull(body.substr(at + 7));
      response.content_type = "text/event-stream";
      response.body = std::make_unique<SseBody>(events);
    } else {
      static const std::string models = R"({"object":"list","data":[{"id":"tolmak3.8-27b"}]})";
      response.content_type = "application/json";
      response.content_length = models.size();
      response.body = std::make_unique<SseBody>(0);  // replaced below
      // Serves the static model list from an offset; once at reaches the end, read returns 0 and
      // the body ends.
      struct Fixed final : ByteReader {
        std::size_t at = 0;
        std::expected<std::size_t, ReadError> read(std::span<char> b) override {
          const std::size_t n = std::min(b.size(), models.size() - at);
          std::copy_n(models.data() + at, n, b.data());
          at += n;
          return n;
        }
      };
      response.body = std::make_unique<Fixed>();
    }
    request.respond(std::move(response));
  }

  std::unique_ptr<net::HttpServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Adds the key as a Bearer token only when one is given, so the direct calls carry no
// Authorization header.
net::HttpRequest get(std::uint16_t port, std::string target, const std::string& key) {
  net::HttpRequest r;
  r.port = port;
  r.target = std::move(target);
  if (!key.empty()) r.headers.emplace_back("Authorization", "Bearer " + key);
  return r;
}

// Times `count` sequential exchanges and returns them sorted, in milliseconds; the first failure
// or non-200 status discards every sample and yields an empty vector.
std::vector<double> timings(const net::HttpRequest& request, int count) {
  std::vector<double> out;
  net::ExchangeOptions options;
  options.timeout = std::chrono::seconds(30);
  for (int i = 0; i < count; ++i) {
    const auto start = Steady::now();
    auto answer = net::exchange(request, options);
    const auto end = Steady::now();
    if (!answer || answer->status != 200) {
      std::printf("  (a request failed)\n");
      return {};
    }
    out.push_back(Ms(end - start).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Picks index floor(p × size), capped at the last element: of 400 samples, p = 0.5 gives index 200
// and p = 0.99 gives 396. An empty vector gives -1, which then shows in the printed figures.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// A loopback connection that has sent `bytes` and is then left alone; the
// descriptor is the caller's.
int send_and_hold(std::uint16_t port, const std::string& bytes) {
  // The descriptor is returned whatever happens: -1 if the socket failed, an unsent socket if
  // connect failed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  return fd;
}

// ru_maxrss is in KiB on Linux and covers the whole process; being a peak it only grows, so two
// readings show growth between them.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  auto keys = std::make_shared<FixedStore>();
  // Tying the mutex name to the process id keeps two bench runs from contending for one mutex.
  const std::string lock = "tolmak-gateway-bench-" + std::to_string(::getpid());
  Upstream upstream;
  const int n = 400;

  // The baseline every "added" figure below is measured against.
  const auto direct = timings(get(upstream.port(), "/v1/models", ""), n);
  std::printf("direct call to an instant runtime: p50 %.3f ms, p99 %.3f ms\n", percentile(direct, 0.5),
              percentile(direct, 0.99));

  // tmpfs first, then disk; a base that is not a directory here is skipped.
  for (const char* base : {"/dev/shm", "/var/tmp"}) {
    if (!std::filesystem::is_directory(base)) continue;
    for (int count : {1, 10, 100}) {
      // first_secret is the last key's secret, the one stored farthest down.
      Store store = make_store(base, count, *keys);
      auto gateway = start_bench_gateway(upstream.port(), &store, keys, lock);
      if (!gateway) {
        std::printf("  (the gateway did not start)\n");
        return 1;
      }
      const auto via = timings(get(gateway->config.port, "/v1/models", store.first_secret), n);
      // The 50 saves below rewrite the same configuration the gateway reads, timing the store
      // write alone to show its share of the added latency.
      auto configuration = config::read_configuration(store.paths);
      std::vector<double> saves;
      for (int i = 0; i < 50; ++i) {
        const auto t = Steady::now();
        (void)config::save_configuration(store.paths, *configuration);
        saves.push_back(Ms(Steady::now() - t).count());
      }
      std::sort(saves.begin(), saves.end());
      // Added figures subtract the direct percentiles, so noise can make them negative; the target
      // is printed only for tmpfs with 10 keys.
      std::printf("%s, %3d keys: added p50 %.3f ms, p99 %.3f ms (save alone p50 %.3f ms)%s\n", base, count,
                  percentile(via, 0.5) - percentile(direct, 0.5), percentile(via, 0.99) - percentile(direct, 0.99),
                  percentile(saves, 0.5),
                  std::string(base) == "/dev/shm" && count == 10 ? "  [target: p50 <= 1 ms, p99 <= 3 ms]" : "");
      // The gateway stops before its data directory is removed.
      gateway.reset();
      std::filesystem::remove_all(store.root);
    }
  }

  // A null store starts the gateway without keys, open to any request; it serves every test up to
  // the throughput run.
  auto open = start_bench_gateway(upstream.port(), nullptr, keys, lock);
  {  // Per-event cost of a translated stream (amortised over 20,000 events).
    net::HttpRequest r;
    r.method = "POST";
    r.port = open->config.port;
    r.target = "/v1/messages";
    r.headers = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
    // "events 20000" makes the runtime stream 20,000 chunks, so connection and setup cost are
    // spread over that many events.
    r.body = R"({"model":"m","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"events 20000"}]})";
    net::ExchangeOptions options;
    options.timeout = std::chrono::seconds(60);
    // 64 << 20 is 64 MiB, the cap on the collected answer, enough for the whole translated stream.
    options.max_body_bytes = 64 << 20;
    const auto t = Steady::now();
    auto answer = net::exchange(r, options);
    const double ms = Ms(Steady::now() - t).count();
    std::printf("translated stream: %.4f ms per event over 20,000 events%s  [target: event p99 <= 0.5 ms]\n",
                ms / 20000, answer ? "" : " (failed)");
  }
  {  // A relayed 32 MiB stream: rate and peak resident size.
    const long before = peak_rss_kib();
    net::HttpRequest r;
    r.method = "POST";
    r.port = open->config.port;
    r.target = "/v1/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"events 220000"}]})";
    auto answer = net::open_exchange(r, std::chrono::seconds(60));
    std::uint64_t bytes = 0;
    // The clock starts once open_exchange returns, so the rate covers the body alone, which is
    // read in 64 KiB pieces and dropped so the bench itself holds none of it.
    const auto t = Steady::now();
    if (answer) {
      std::vector<char> piece(1 << 16);
      for (;;) {
        auto got = answer->body->read(piece);
        if (!got || *got == 0) break;
        bytes += *got;
      }
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - t).count();
    std::printf("relayed stream: %.1f MiB at %.0f MB/s, peak RSS %ld -> %ld KiB  [target: >= 100 MB/s, RSS flat]\n",
                static_cast<double>(bytes) / (1 << 20), static_cast<double>(bytes) / 1e6 / seconds, before,
                peak_rss_kib());
  }
  {  // An 8 MiB non-streamed answer: translated on /v1/messages, relayed as it is on /v1/chat/completions.
    constexpr std::size_t kWhole = 8'388'608;
    double rates[2] = {0, 0};
    const char* targets[2] = {"/v1/messages", "/v1/chat/completions"};
    for (int i = 0; i < 2; ++i) {
      net::HttpRequest r;
      r.method = "POST";
      r.port = open->config.port;
      r.target = targets[i];
      r.headers = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
      // "whole 8388608" asks the runtime for a body of exactly kWhole bytes; both targets get the
      // same request.
      r.body = R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"whole 8388608"}]})";
      net::ExchangeOptions options;
      options.timeout = std::chrono::seconds(60);
      options.max_body_bytes = 64 << 20;
      double best = 1e9;
      // The best of five rounds is kept; any failed round, or a body more than 4096 bytes short of
      // kWhole, marks the target failed and its rate prints as 0.
      for (int round = 0; round < 5; ++round) {
        const auto t = Steady::now();
        auto answer = net::exchange(r, options);
        const double seconds = std::chrono::duration<double>(Steady::now() - t).count();
        if (!answer || answer->status != 200 || answer->body.size() < kWhole - 4096) {
          std::printf("  (the 8 MiB answer on %s failed)\n", targets[i]);
          best = -1;
          break;
        }
        best = std::min(best, seconds);
      }
      // Rates are decimal MB per second of kWhole, whatever size the translated body has.
      rates[i] = best > 0 ? static_cast<double>(kWhole) / 1e6 / best : 0;
    }
    std::printf("8 MiB non-streamed answer: %.0f MB/s through /v1/messages (chat relay %.0f MB/s)  [target: >= 100 MB/s]\n",
                rates[0], rates[1]);
  }
  {  // The busy answer of a full queue while 100 earlier busy clients keep their connections open.
    const std::uint16_t port = open->config.port;
    // Headers promising a two-byte body that is never sent, so a connection sending only these
    // stays mid-request.
    const std::string held = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: 2\r\n\r\n";
    std::vector<int> fds;
    // The first 4 and then 16 hanging requests arrive in separate waves 300 ms apart, and the 100
    // after them send the body too; then 50 more are timed.
    for (int i = 0; i < 4; ++i) fds.push_back(send_and_hold(port, held));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 16; ++i) fds.push_back(send_and_hold(port, held));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 100; ++i) fds.push_back(send_and_hold(port, held + "{}"));
    net::HttpRequest r;
    r.method = "POST";
    r.port = port;
    r.target = "/v1/chat/completions";
    r.body = "{}";
    net::ExchangeOptions options;
    options.timeout = std::chrono::seconds(30);
    std::vector<double> busy;
    for (int i = 0; i < 50; ++i) {
      const auto t = Steady::now();
      auto answer = net::exchange(r, options);
      // Only 503 answers are timed; any other answer or failure just lowers the count printed.
      if (answer && answer->status == 503) busy.push_back(Ms(Steady::now() - t).count());
    }
    std::sort(busy.begin(), busy.end());
    std::printf("busy answer with 100 lingering busy clients: p50 %.3f ms, max %.3f ms (%zu of 50 answered 503)"
                "  [target: <= 100 ms]\n",
                percentile(busy, 0.5), busy.empty() ? -1.0 : busy.back(), busy.size());
    // Closing the held sockets frees what the gateway kept for them.
    for (int fd : fds) ::close(fd);
  }
  open.reset();

  // Throughput is measured against a protected gateway on tmpfs with 10 keys.
  Store store = make_store("/dev/shm", 10, *keys);
  auto gateway = start_bench_gateway(upstream.port(), &store, keys, lock);
  double with_4 = 0;
  for (int clients : {4, 8, 20}) {
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      // Each client sends the last key's secret in a tight loop until stop is set, counting only
      // 200 answers; done, stop, store and gateway are shared by reference.
      threads.emplace_back([&] {
        const auto request = get(gateway->config.port, "/v1/models", store.first_secret);
        net::ExchangeOptions options;
        while (!stop) {
          auto answer = net::exchange(request, options);
          if (answer && answer->status == 200) ++done;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The rate is read at the end of a 2 s window, while the clients still run.
    const double rate = done.load() / 2.0;
    if (clients == 20) {  // a configuration command's wait for the mutex meanwhile
      std::vector<double> waits;
      config::TransactionMutexSettings settings;
      settings.name = lock;
      // Each acquisition is released when held leaves scope at the end of its iteration; all 200
      // waits happen while the 20 clients keep the gateway busy.
      for (int i = 0; i < 200; ++i) {
        const auto t = Steady::now();
        auto held = config::acquire_configuration_transaction_mutex(settings);
        waits.push_back(Ms(Steady::now() - t).count());
      }
      std::sort(waits.begin(), waits.end());
      std::printf("configuration mutex wait under 20 clients: p50 %.3f ms, p99 %.3f ms  [target: p99 <= 2 ms]\n",
                  percentile(waits, 0.5), percentile(waits, 0.99));
    }
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("throughput with %2d clients (10 keys, tmpfs): %.0f requests/s\n", clients, rate);
    // The 4-client rate is the base of the ratio printed after the 20-client run; a zero base
    // prints the ratio as 0.
    if (clients == 4) with_4 = rate;
    if (clients == 20) {
      std::printf("throughput with 20 clients / with 4: %.2f  [target: >= 0.8]\n", with_4 > 0 ? rate / with_4 : 0.0);
    }
  }
  gateway.reset();
  std::filesystem::remove_all(store.root);
  return 0;
}
