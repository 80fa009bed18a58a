// A connected IPv4 TCP socket, non-blocking underneath, whose reads and writes
// block only until a Deadline. Owns its descriptor; move-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/deadline.hpp"

#include "platform/unique_fd.hpp"

namespace tolmak::platform {

struct SocketFailure {
  enum class Kind {
    Refused,    // connect failed: refused, unreachable, no such address
    Timeout,    // the deadline passed while waiting
    Abandoned,  // the watched connection's peer hung up while waiting
    Io,         // any other socket error
  };
  Kind kind;
  int error_number = 0;  // errno, 0 when not from a system call
  std::string what;      // the failing step and its system text, for logs
};

// Another connection whose peer may leave while someone waits on its behalf
// (a worker calling a server for a client): once that peer hangs up (shuts
// its sending side or resets), the waits stop. Borrows the handle; the
// connection must outlive every wait that watches it. -1 watches nothing.
struct HangupWatch {
  int handle = -1;
};

class TcpConnection {
 public:
  // Connects to `ipv4` (a dotted-quad literal, never resolved) within the
  // deadline; the socket is close-on-exec with TCP_NODELAY. Every wait of
  // the connection, this one included, ends early with Abandoned once the
  // peer of `watch` hangs up.
  static std::expected<TcpConnection, SocketFailure> connect(const std::string& ipv4, std::uint16_t port,
                                                             const Deadline& deadline, HangupWatch watch = {});

  TcpConnection(TcpConnection&& other) noexcept = default;
  TcpConnection& operator=(TcpConnection&& other) noexcept = default;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() = default;

  // Reads at least one byte; 0 means the peer closed its side.
  std::expected<std::size_t, SocketFailure> read_some(std::span<char> buffer, const Deadline& deadline);
  // Writes at least one byte of the first non-empty piece (scatter-gather);
  // never raises SIGPIPE.
  std::expected<std::size_t, SocketFailure> write_some(std::span<const std::span<const char>> pieces,
                                                       const Deadline& deadline);

  // Never waits: the bytes already queued (0 when the peer closed its side),
  // or nullopt when nothing has arrived yet.
  std::expected<std::optional<std::size_t>, SocketFailure> try_read(std::span<char> buffer);
  // Never waits: how many bytes of `pieces` the socket took (0 when it is full).
  std::expected<std::size_t, SocketFailure> try_write(std::span<const std::span<const char>> pieces);

  // Whether bytes written earlier still wait in the socket, not yet sent
  // (the peer's window is closed because it does not read).
  bool has_unsent_output() const;
  // While on, polling for writability reports the socket only once it holds
  // no unsent bytes, instead of as soon as there is room.
  void set_writable_only_when_sent(bool on);

  // Sends our end of the stream (the peer reads to its end, then sees it
  // close); reading stays possible. False when the socket has failed.
  bool close_sending();

  // Ends the connection with a reset instead of an orderly close, so the
  // peer sees a broken answer rather than a short one. The object is empty afterwards.
  void abort();
  // Sends our end of the stream, then reads and discards what the peer still
  // sends (at most `max_bytes`) until it closes or the deadline passes, then
  // closes. Closing with unread input would reset the connection and could
  // destroy an answer the peer has not read yet.
  void close_after_draining(const Deadline& deadline, std::size_t max_bytes);
  // Closes at once without a reset where it can: sends our end of the
  // stream (if not sent already), reads and drops what the peer has sent
  // so far (at most `max_bytes`), then closes. Input that arrives after
  // this moment still resets. The object is empty afterwards.
  void close_now_in_order(std::size_t max_bytes);

  // For readiness polling only (poll_handles); never closed by the caller.
  int handle() const { return fd_.get(); }
  // Watches this connection's peer on behalf of waits elsewhere.
  HangupWatch hangup_watch() const { return {fd_.get()}; }

 private:
  friend class TcpListener;
  explicit TcpConnection(int fd, HangupWatch watch = {}) : fd_(fd), watch_(watch) {}
  UniqueFd fd_;
  HangupWatch watch_;
};

// A listening IPv4 socket on 127.0.0.1 (SO_REUSEADDR so a stopped server's
// port can be bound again at once, never SO_REUSEPORT; close-on-exec,
// non-blocking). Owns its descriptor; move-only.
class TcpListener {
 public:
  // `port` 0 picks a free port. A port already in use fails with
  // error_number EADDRINUSE.
  static std::expected<TcpListener, SocketFailure> bind_loopback(std::uint16_t port);

  TcpListener(TcpListener&& other) noexcept = default;
  TcpListener& operator=(TcpListener&& other) noexcept = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() = default;

  std::uint16_t port() const { return port_; }
  int handle() const { return fd_.get(); }

  // Never waits: a new connection (TCP_NODELAY, close-on-exec), or nullopt
  // when none is pending or the peer gave up before it was taken.
  std::expected<std::optional<TcpConnection>, SocketFailure> accept();

 private:
  TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// True for accept/poll failures that pass by themselves (no descriptors or
// memory left for now, an aborted handshake, an interruption): the caller
// backs off and goes on.
bool is_transient_socket_error(int error_number);

// One entry of poll_handles: which handle, whether to wait for writability
// instead of readability, and (out) whether it is ready (hang-ups and errors
// count as ready; the next call on it reports them) and whether it has
// failed or hung up.
struct PollEntry {
  int handle = -1;
  bool want_write = false;
  bool ready = false;
  bool failed = false;
};

// Waits until one of the handles is ready or `timeout` passes; returns how
// many are ready (0 on time-out). An interrupted wait returns 0.
std::expected<int, SocketFailure> poll_handles(std::span<PollEntry> entries, std::chrono::milliseconds timeout);

// A wake-up handle: notify() from any thread makes handle() readable until
// drain() is called. Owns an eventfd; move-only.
class Notifier {
 public:
  static std::expected<Notifier, SocketFailure> create();
  Notifier(Notifier&& other) noexcept = default;
  Notifier& operator=(Notifier&& other) noexcept = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() = default;

  void notify() const;
  void drain() const;
  int handle() const { return fd_.get(); }

 private:
  explicit Notifier(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace tolmak::platform
