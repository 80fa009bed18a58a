// A loopback HTTPS file server for download tests. At start it makes its own
// CA and a leaf certificate for IP 127.0.0.1 (so clients trust it only
// through the CA file it writes), serves the files under a root folder with
// "Range: bytes=N-", and logs every request. Per-path fault scripts replace
// the normal answer, one fault per request, in order.
//
// Binds an ephemeral port in the constructor and serves on its own threads
// (one per connection) until the destructor, which stops and joins them all.
// Not copyable or movable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolmak::testing {

struct HttpsFault {
  enum class Kind {
    Status,        // answer `status` with an empty body (404, 416, ...)
    IgnoreRange,   // 200 with the whole file, whatever the Range
    ContentRange,  // 206 with `header` as Content-Range and the body from the asked offset
    ShortBody,     // the normal answer without Content-Length, only `bytes` body bytes, then close
    LongBody,      // the normal answer with `bytes` extra body bytes (Content-Length counts them)
    CutAfter,      // the normal head, `bytes` body bytes, then close (Content-Length unmet)
    Stall,         // the normal answer, pausing `pause` after `bytes` body bytes
    Reset,         // reset the connection after reading the request, before any answer
    Redirect,      // 302 to `location`, with `header` planted as a Content-Range
    Trickle,       // the normal answer in pieces of `bytes`, `pause` before each
  };
  Kind kind = Kind::Status;
  unsigned status = 404;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds pause{0};
  std::string header;
  std::string location;
};

struct HttpsRequestLog {
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> accept_encoding;
  std::chrono::system_clock::time_point time;
};

class ScriptedHttpsServer {
 public:
  // Writes the CA certificate (PEM) to `ca_out`.
  ScriptedHttpsServer(std::filesystem::path root, const std::filesystem::path& ca_out);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // "https://127.0.0.1:{port}{path}"

  // Queues faults for `path`; each request for it takes the next one.
  void script(const std::string& path, std::vector<HttpsFault> faults);
  std::vector<HttpsRequestLog> requests() const;

  struct Tls;  // OpenSSL objects, owned

 private:
  void serve();
  void answer(int fd);
  std::optional<HttpsFault> next_fault(const std::string& path);

  std::filesystem::path root_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<HttpsFault>> faults_;  // guarded by mutex_
  std::vector<HttpsRequestLog> requests_;                 // guarded by mutex_
  std::vector<std::thread> connections_;                  // guarded by mutex_
  std::vector<int> open_fds_;                             // guarded by mutex_
  std::thread thread_;
};

}  // namespace tolmak::testing
