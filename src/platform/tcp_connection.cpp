/*
 * Wraps non-blocking IPv4 TCP sockets so that callers get waits bounded by a deadline, `try_`
 * variants that never wait, and several ways to close a connection. The blocking calls try the
 * system call first. On EAGAIN they park in `wait_ready`, which polls the socket together with an
 * optional borrowed `HangupWatch` handle, so a peer that has left elsewhere cuts the wait short.
 * Every error becomes a `SocketFailure` whose text names the failing step. `TcpListener` hands out
 * accepted connections, `poll_handles` multiplexes readiness across many handles, and `Notifier`
 * lets another thread wake such a poll.
 */
#include "platform/tcp_connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>
#include <utility>

namespace tolmak::platform {
namespace {

// Builds the log text as the step name, then ": " and strerror's text for the errno. For example,
// step "recv" with ECONNRESET gives "recv: " followed by that message. An error_number of 0 leaves
// only the step name.
SocketFailure failure(SocketFailure::Kind kind, int error_number, const char* step) {
  std::string what = step;
  if (error_number != 0) {
    what += ": ";
    what += std::strerror(error_number);
  }
  return SocketFailure{kind, error_number, std::move(what)};
}

// Timeouts carry error_number 0 because no system call failed; the text is the step plus a fixed
// suffix.
SocketFailure timed_out(const char* step) {
  return SocketFailure{SocketFailure::Kind::Timeout, 0, std::string(step) + ": deadline passed"};
}

// Waits until `fd` is ready for `events` or the deadline passes. Errors and
// hang-ups count as ready: the following call reports them. A hang-up of
// the watched connection's peer ends the wait as abandoned.
std::expected<void, SocketFailure> wait_ready(int fd, short events, const Deadline& deadline, HangupWatch watch,
                                              const char* step) {
  // An interrupted poll (EINTR) or a poll that returned 0 goes round again, and the remaining time
  // read at the top decides whether to stop. So retries never extend the deadline.
  for (;;) {
    const int timeout = deadline.poll_timeout_ms();
    // Here a remaining time of 0 is the only path that reports Timeout.
    if (timeout == 0) return std::unexpected(timed_out(step));
    // Slot 1 asks only for POLLRDHUP, the peer half-closing. Poll still reports POLLHUP, POLLERR
    // and POLLNVAL there without being asked.
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{watch.handle, POLLRDHUP, 0}};
    // With no watch (handle -1) only the first entry is passed to poll, so slot 1 is never read by
    // poll.
    const int r = ::poll(p.data(), watch.handle >= 0 ? 2 : 1, timeout);
    // The watch is checked before the socket's own readiness. If both fire in the same poll, the
    // wait ends as Abandoned rather than ready.
    if (r > 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return std::unexpected(SocketFailure{SocketFailure::Kind::Abandoned, 0,
                                           std::string(step) + ": the watched connection's peer hung up"});
    }
    if (r > 0) return {};
    // r == 0 (the poll timed out) and EINTR fall through to another pass.
    if (r < 0 && errno != EINTR) return std::unexpected(failure(SocketFailure::Kind::Io, errno, step));
  }
}

// Caps the iovec array kept on the stack for each write. Non-empty pieces beyond the 16th are left
// for a later call.
constexpr std::size_t kMaxPieces = 16;

// A message over the non-empty pieces (at most kMaxPieces of them).
msghdr gather(std::span<const std::span<const char>> pieces, std::array<iovec, kMaxPieces>& vectors) {
  std::size_t count = 0;
  for (const auto& piece : pieces) {
    if (count == vectors.size()) break;
    // Empty pieces take no iovec slot. For example, pieces of sizes 0, 5, 0, 3 give two vectors.
    if (piece.empty()) continue;
    // iovec's base pointer is non-const, but sendmsg only reads through it.
    vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  return message;
}

// Errors meaning the peer could not be reached or rejected the connection. connect reports these
// as Refused so callers can tell them from other I/O failures.
bool is_refusal(int e) {
  return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == EADDRNOTAVAIL || e == ENETDOWN ||
         e == EHOSTDOWN || e == ECONNRESET;
}

}  // namespace

std::expected<TcpConnection, SocketFailure> TcpConnection::connect(const std::string& ipv4, std::uint16_t port,
                                                                   const Deadline& deadline, HangupWatch watch) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A port of 0, or text inet_pton cannot parse as a dotted-quad IPv4 address, fails as Refused
  // before any socket exists. No name lookup happens.
  if (port == 0 || ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    return std::unexpected(SocketFailure{SocketFailure::Kind::Refused, 0, "connect: not an IPv4 address and port"});
  }

  // The socket is non-blocking from creation, so connect below returns EINPROGRESS instead of
  // waiting without a deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(failure(SocketFailure::Kind::Io, errno, "socket"));
  // Wrapping fd at once lets every early return close it. The watch stored here also governs the
  // later read_some and write_some waits.
  TcpConnection connection(fd, watch);  // closes fd on every path below

  const int one = 1;
  // If disabling Nagle's algorithm fails, the whole connect fails.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "setsockopt(TCP_NODELAY)"));
  }

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINTR is treated like EINPROGRESS: the connect carries on in the background, and its outcome
    // is read from SO_ERROR after the wait.
    if (errno != EINPROGRESS && errno != EINTR) {
      const int e = errno;
      return std::unexpected(failure(is_refusal(e) ? SocketFailure::Kind::Refused : SocketFailure::Kind::Io, e,
                                     "connect"));
    }
    // The connect goes on in the background; writable means it settled.
    if (auto ready = wait_ready(fd, POLLOUT, deadline, watch, "connect"); !ready) return std::unexpected(ready.error());
    // Once the socket is writable, or the wait saw an error, SO_ERROR holds the connect's final
    // result; 0 means connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(failure(SocketFailure::Kind::Io, errno, "getsockopt(SO_ERROR)"));
    }
    if (error != 0) {
      return std::unexpected(failure(is_refusal(error) ? SocketFailure::Kind::Refused : SocketFailure::Kind::Io,
                                     error, "connect"));
    }
  }
  return connection;
}

std::expected<std::size_t, SocketFailure> TcpConnection::read_some(std::span<char> buffer, const Deadline& deadline) {
  // An empty buffer returns 0 at once, with no system call and no deadline check.
  if (buffer.empty()) return 0;
  for (;;) {
    // A deadline that has passed wins even over data already queued, so a
    // peer that trickles bytes cannot stretch the exchange.
    if (deadline.passed()) return std::unexpected(timed_out("recv"));
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // recv returning 0 means the peer shut its sending side, and that 0 is passed through.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Only EAGAIN/EWOULDBLOCK lead to waiting; any other error ends the read.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(failure(SocketFailure::Kind::Io, errno, "recv"));
    // After readiness the loop retries recv, and the deadline check at the top runs first.
    if (auto ready = wait_ready(fd_.get(), POLLIN, deadline, watch_, "recv"); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

std::expected<std::size_t, SocketFailure> TcpConnection::write_some(std::span<const std::span<const char>> pieces,
                                                                    const Deadline& deadline) {
  std::array<iovec, kMaxPieces> vectors{};
  msghdr message = gather(pieces, vectors);
  // If every piece is empty, this returns 0 with no send and no deadline check.
  if (message.msg_iovlen == 0) return 0;
  for (;;) {
    if (deadline.passed()) return std::unexpected(timed_out("send"));
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    // A partial write returns its count; the caller advances past the sent bytes and calls again.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(failure(SocketFailure::Kind::Io, errno, "send"));
    if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline, watch_, "send"); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

std::expected<std::optional<std::size_t>, SocketFailure> TcpConnection::try_read(std::span<char> buffer) {
  for (;;) {
    // MSG_DONTWAIT makes this single call non-blocking. There is no deadline and no hang-up watch.
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // "Nothing queued yet" is nullopt, which keeps it distinct from 0 for end of stream.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "recv"));
  }
}

std::expected<std::size_t, SocketFailure> TcpConnection::try_write(std::span<const std::span<const char>> pieces) {
  std::array<iovec, kMaxPieces> vectors{};
  msghdr message = gather(pieces, vectors);
  if (message.msg_iovlen == 0) return 0;
  for (;;) {
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer returns 0, the same value as an all-empty pieces list; both mean nothing
    // was taken.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "send"));
  }
}

bool TcpConnection::has_unsent_output() const {
  int unsent = 0;
  // SIOCOUTQNSD counts bytes queued but not yet sent. An ioctl failure reads as no unsent output.
  return ::ioctl(fd_.get(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

// With a low-water mark of 1, POLLOUT waits until fewer than 1 unsent byte remains, which means
// all have been sent. The setsockopt result is ignored.
void TcpConnection::set_writable_only_when_sent(bool on) {
  // 0 restores the system's default mark.
  const int mark = on ? 1 : 0;
  (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
}

// Half-closes with SHUT_WR. Returns false for an empty object or when shutdown fails.
bool TcpConnection::close_sending() { return fd_.valid() && ::shutdown(fd_.get(), SHUT_WR) == 0; }

void TcpConnection::abort() {
  if (!fd_.valid()) return;
  // SO_LINGER on with a zero timeout makes close send a RST and drop queued output instead of
  // sending a FIN.
  const linger reset{1, 0};
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // reset leaves fd_ at -1, so later calls on the object return early.
  fd_.reset();
}

void TcpConnection::close_after_draining(const Deadline& deadline, std::size_t max_bytes) {
  if (!fd_.valid()) return;
  // Draining happens only when the half-close succeeded; otherwise the socket is closed straight
  // away.
  if (::shutdown(fd_.get(), SHUT_WR) == 0) {
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    // The limit is checked before each read, so up to one 16 KiB scratch buffer beyond max_bytes
    // can be read. For example, max_bytes 0 still allows one read.
    while (drained <= max_bytes) {
      // read_some waits for data, end of stream or the deadline, and it honours the connection's
      // hang-up watch.
      auto n = read_some(scratch, deadline);
      // Stops on any failure (timeout, reset, Abandoned) or on end of stream.
      if (!n || *n == 0) break;
      drained += *n;
    }
  }
  fd_.reset();
}

void TcpConnection::close_now_in_order(std::size_t max_bytes) {
  if (!fd_.valid()) return;
  (void)::shutdown(fd_.get(), SHUT_WR);
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained <= max_bytes) {
    // Only input already queued is drained: with MSG_DONTWAIT, an empty queue fails with EAGAIN.
    const ssize_t n = ::recv(fd_.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // 0 (the peer closed) and every error except EINTR, EAGAIN included, stop the draining.
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  fd_.reset();
}

std::expected<TcpListener, SocketFailure> TcpListener::bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(failure(SocketFailure::Kind::Io, errno, "socket"));
  // The requested port is stored only until getsockname reports the real one below.
  TcpListener listener(fd, port);  // closes fd on every path below
  const int one = 1;
  // SO_REUSEADDR has to be set before bind to allow rebinding a port whose old connections linger
  // in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "setsockopt(SO_REUSEADDR)"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "bind"));
  }
  // SOMAXCONN asks for the largest backlog the system allows.
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(failure(SocketFailure::Kind::Io, errno, "listen"));
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "getsockname"));
  }
  // With port 0 the kernel picks the port at bind. Reading it back makes port() report the real
  // number, for example 41873, instead of 0.
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

std::expected<std::optional<TcpConnection>, SocketFailure> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Wrapped before setsockopt so the descriptor is owned from the start. Accepted connections
      // carry no hang-up watch.
      TcpConnection connection(fd);
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::optional<TcpConnection>(std::move(connection));
    }
    if (errno == EINTR) continue;
    // ECONNABORTED (the client left before it was taken) is reported like an empty queue, as
    // nullopt.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "accept"));
  }
}

// Failures expected to clear on retry: descriptor or memory exhaustion, an aborted handshake, an
// interruption, or a would-block.
bool is_transient_socket_error(int error_number) {
  switch (error_number) {
    case EMFILE: case ENFILE: case ENOMEM: case ENOBUFS: case ECONNABORTED: case EINTR: case EAGAIN:
      return true;
    default:
      return false;
  }
}

std::expected<int, SocketFailure> poll_handles(std::span<PollEntry> entries, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  for (const PollEntry& e : entries) {
    // Each entry asks for exactly one direction. Poll still reports errors and hang-ups.
    fds.push_back(pollfd{e.handle, static_cast<short>(e.want_write ? POLLOUT : POLLIN), 0});
  }
  // A negative timeout clamps to 0, so poll returns at once. Longer ones clamp to INT_MAX
  // milliseconds, since poll takes an int.
  const long long ms = std::max<long long>(0, timeout.count());
  const int r = ::poll(fds.data(), fds.size(), ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  if (r < 0) {
    // An interrupted poll reports 0 ready and leaves every entry's ready and failed flags exactly
    // as they were.
    if (errno == EINTR) return 0;
    return std::unexpected(failure(SocketFailure::Kind::Io, errno, "poll"));
  }
  // entries and fds share indexes, so results are copied back position by position.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = fds[i].revents != 0;
    entries[i].failed = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return r;
}

std::expected<Notifier, SocketFailure> Notifier::create() {
  // The counter starts at 0, so the handle is not readable. EFD_NONBLOCK keeps notify and drain
  // from ever waiting.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(failure(SocketFailure::Kind::Io, errno, "eventfd"));
  return Notifier(fd);
}

void Notifier::notify() const {
  // Each write adds 1 to the counter, so several notifies before a drain still leave a single
  // readable state.
  const std::uint64_t one = 1;
  // A full counter already means "readable"; nothing else can fail here.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Notifier::drain() const {
  // One 8-byte read returns the whole counter and resets it to 0, so a single drain clears any
  // number of notifies. On a zero counter the read fails with EAGAIN, and that is ignored.
  std::uint64_t value = 0;
  (void)!::read(fd_.get(), &value, sizeof value);
}

}  // namespace tolmak::platform
