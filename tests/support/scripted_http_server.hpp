// A loopback HTTP server for tests that plays a fixed script on each accepted
// connection: read a request, send raw bytes, pause, close. It records every
// request it reads so tests can check the bytes a client sent.
//
// Binds 127.0.0.1 on an ephemeral port in the constructor, serves connections
// one at a time on its own thread, and stops and joins in the destructor (any
// pending pause or read is cut short). Not copyable or movable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tolmak::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;  // e.g. "HTTP/1.1"
  HeaderList headers;   // in received order, as written
  std::string body;     // Content-Length bytes (chunked request bodies are not decoded)
  std::string raw;      // every byte of this request as received

  // First header with this name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

namespace step {
struct ReadRequest {};  // read a head up to the blank line, then Content-Length body bytes
struct Send {
  std::string bytes;  // written whole, as given
};
struct Wait {
  std::chrono::milliseconds duration;
};
struct Close {};  // close now; later steps are skipped

using Step = std::variant<ReadRequest, Send, Wait, Close>;

inline Step read_request() { return ReadRequest{}; }
inline Step send(std::string bytes) { return Send{std::move(bytes)}; }
inline Step wait(std::chrono::milliseconds duration) { return Wait{duration}; }
inline Step close() { return Close{}; }

// `bytes` in pieces of `piece` bytes with `interval` before each piece.
std::vector<Step> trickle(std::string_view bytes, std::size_t piece, std::chrono::milliseconds interval);
}  // namespace step

// Steps for one connection; the connection is closed when they run out.
using Script = std::vector<step::Step>;

// Script helpers. A script should read the request before it closes: closing
// with unread input makes the kernel reset the connection.
Script answer_with(std::string raw_response);  // read the request, send, close

// A complete response head and body; adds Content-Length unless `headers`
// already holds Content-Length or Transfer-Encoding.
std::string http_response(unsigned status, std::string_view reason, const HeaderList& headers,
                          std::string_view body);
// `body` in the chunked transfer coding, `piece` bytes a chunk, with the last chunk.
std::string chunked(std::string_view body, std::size_t piece);

class ScriptedHttpServer {
 public:
  // Connection k runs scripts[k]; connections after the last script run the last one again.
  explicit ScriptedHttpServer(std::vector<Script> scripts);
  explicit ScriptedHttpServer(Script script) : ScriptedHttpServer(std::vector<Script>{std::move(script)}) {}
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;

  // A loopback port that nothing listens on (bound, then released).
  static std::uint16_t unused_port();

 private:
  void serve();
  void run(int fd, const Script& script);

  std::vector<Script> scripts_;
  int listener_ = -1;
  int stop_read_ = -1;   // the serving thread polls this end
  int stop_write_ = -1;  // the destructor writes here to stop it
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  std::size_t connections_ = 0;            // guarded by mutex_
  std::thread thread_;
};

}  // namespace tolmak::testing
