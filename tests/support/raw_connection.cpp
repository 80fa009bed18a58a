/*
 * Implements a blocking loopback TCP client whose read calls each run against one deadline fixed
 * when the call starts. Every read goes through read_once, which polls for the time left and
 * appends one recv's worth of bytes to a string. Bytes read past the end of one answer are kept in
 * pending_, and the next read call starts from them, so pipelined answers that arrive together are
 * not lost. The constructor with a connect limit connects non-blocking, then clears O_NONBLOCK, so
 * its later sends and reads block like those of the plain constructor.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/tcp.h>  // glibc's netinet/tcp.h lacks tcpi_data_segs_in

#include <cctype>
#include <cstddef>
#include <cstdlib>

namespace tolmak::testing {

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}
}  // namespace

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  // A failed connect goes through close(), leaving fd_ at -1, which is what connected() reports.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds connect_limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  const sockaddr_in address = loopback(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    pollfd p{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // EINPROGRESS is the only connect failure that may still succeed. Poll returning 1 means the
    // handshake ended, and SO_ERROR tells how. A timeout, a poll or getsockopt failure, or a
    // handshake error closes the socket and leaves fd_ at -1.
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(connect_limit.count())) != 1 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      close();
      return;
    }
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);  // the reads and writes below block
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConnection::reset() {
  if (fd_ < 0) return;
  // l_onoff 1 with l_linger 0 makes the close that follows drop unsent data and send a reset
  // rather than an orderly close.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void RawConnection::shut_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0, or any error other than EINTR, gives false. Bytes already sent stay sent, so
    // the peer may have part of them.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t RawConnection::send_some(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT stops this at EAGAIN once the send buffer is full, even though the socket
    // itself blocks. The count returned tells the caller how much of `bytes` went out.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

namespace {
// One read within the time left: >0 bytes, 0 closed, -1 reset/error, -2 timeout.
int read_once(int fd, std::string& out, std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // The time left is truncated to whole milliseconds, so less than 1 ms left counts as a timeout.
  if (left.count() <= 0) return -2;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r == 0) return -2;
  char buffer[16384];
  // Any readiness goes on to recv, including a hangup or an error. Recv tells them apart: 0 bytes
  // for an orderly close and -1 for a reset.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return -1;
  out.append(buffer, static_cast<std::size_t>(n));
  return n > 0 ? 1 : 0;
}
}  // namespace

std::string RawConnection::read_until(std::string_view stop, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Leftovers from an earlier read_response come first. Moving them out and then clearing leaves
  // pending_ empty and usable.
  std::string out = std::move(pending_);
  pending_.clear();
  // The search covers everything collected so far, so a stop string split between two reads is
  // still found. Any result of 0, -1 or -2 ends the loop and returns what came.
  while (out.find(stop) == std::string::npos) {
    if (read_once(fd_, out, until) <= 0) break;
  }
  return out;
}

std::string RawConnection::read_to_close(std::chrono::milliseconds timeout, bool* reset, bool* timed_out) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  if (reset) *reset = false;
  if (timed_out) *timed_out = false;
  for (;;) {
    const int r = read_once(fd_, out, until);
    if (r > 0) continue;
    // Only a recv error (-1) sets reset, and only -2 sets timed_out. An orderly close (0) leaves
    // both false.
    if (r == -1 && reset) *reset = true;
    if (r == -2 && timed_out) *timed_out = true;
    break;
  }
  return out;
}

std::string RawConnection::read_response(std::chrono::milliseconds timeout, End* end) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string data = std::move(pending_);
  pending_.clear();
  // A read that brought nothing: says why the answer stops short.
  const auto short_by = [&](int r) {
    // Maps read_once's codes: 0 to closed, -1 to reset, and -2 to timed_out. The partial data goes
    // back to the caller, and pending_ stays empty.
    if (end) *end = r == 0 ? End::closed : r == -1 ? End::reset : End::timed_out;
    return data;
  };
  if (end) *end = End::complete;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (const int r = read_once(fd_, data, until); r <= 0) return short_by(r);
  }
  // head_end now points past the blank line, at the first body byte.
  head_end += 4;
  std::string lower_head = data.substr(0, head_end);
  // Header names are matched on a lowercased copy, so any capitalization is found. The returned
  // data keeps its case.
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t stop = head_end;
  if (auto at = lower_head.find("content-length:"); at != std::string::npos) {
    // 15 is the length of "content-length:", and strtoull skips the blanks after it. Example: a
    // 40-byte head with Content-Length: 5 gives stop 45.
    stop = head_end + std::strtoull(lower_head.c_str() + at + 15, nullptr, 10);
    while (data.size() < stop)
      if (const int r = read_once(fd_, data, until); r <= 0) return short_by(r);
  } else if (lower_head.find("transfer-encoding: chunked") != std::string::npos) {
    // Starting at head_end - 2 lets a body with no data chunks match, because the head's last CRLF
    // and "0\r\n\r\n" together form the pattern. Adding 7, the pattern's length, puts stop after
    // the final blank line.
    while ((stop = data.find("\r\n0\r\n\r\n", head_end - 2)) == std::string::npos)
      if (const int r = read_once(fd_, data, until); r <= 0) return short_by(r);
    stop += 7;
  } else if (lower_head.find("connection: close") != std::string::npos) {
    // With neither a length nor chunking, a connection: close answer ends where the stream ends.
    // Any other answer without framing is taken as its head alone.
    while (read_once(fd_, data, until) > 0) {
    }
    stop = data.size();
  }
  // Whatever follows the answer, such as the start of a pipelined next one, waits in pending_ for
  // the next read call.
  pending_ = data.substr(stop);
  return data.substr(0, stop);
}

bool RawConnection::ended_by_peer() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  // A zero timeout only looks. POLLRDHUP flags the peer shutting its sending side even while data
  // is unread, and POLLHUP or POLLERR flag a full close or a reset. A connection already closed
  // here also counts as ended.
  return fd_ < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

std::optional<std::uint32_t> RawConnection::data_segments_received() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less of the structure.
  if (size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in) return std::nullopt;
  return info.tcpi_data_segs_in;
}

}  // namespace tolmak::testing
