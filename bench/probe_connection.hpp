// A loopback client connection for benches that tells how each request
// ended: answered (with its status), reset, closed before a whole answer, or
// timed out. Connecting and every read are bounded by the time given, so a
// starved server cannot hold a bench.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tolmak::bench {

struct Outcome {
  enum Kind { answered, reset, closed, timed_out } kind = timed_out;
  int status = 0;    // when answered
  std::string body;  // when answered
};

class ProbeConnection {
 public:
  ProbeConnection() = default;
  ~ProbeConnection() { close(); }
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Connects to 127.0.0.1:port: `answered` once connected, else why not (a
  // refused connection counts as reset).
  Outcome::Kind connect(std::uint16_t port, std::chrono::milliseconds limit) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Outcome::reset;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) return fail(Outcome::reset);
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return fail(Outcome::timed_out);
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return fail(Outcome::reset);
    }
    pending_.clear();
    return Outcome::answered;
  }

  // Whether the server has ended the connection while it was idle: an end
  // of stream or a reset is waiting to be read.
  bool ended_while_idle() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return fd_ < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  }

  // Writes `request` whole and reads one answer (Content-Length or chunked).
  Outcome ask(std::string_view request, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT, deadline)) return {fail(Outcome::timed_out)};
      } else if (n < 0 && errno != EINTR) {
        return {fail(Outcome::reset)};
      }
    }
    for (;;) {
      if (auto whole = complete_answer()) return *whole;
      if (!wait(POLLIN, deadline)) return {fail(Outcome::timed_out)};
      char piece[16 * 1024];
      const ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
      if (got > 0) {
        pending_.append(piece, static_cast<std::size_t>(got));
      } else if (got == 0) {
        return {fail(Outcome::closed)};
      } else if (errno != EAGAIN && errno != EINTR) {
        return {fail(errno == ECONNRESET ? Outcome::reset : Outcome::closed)};
      }
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Outcome::Kind fail(Outcome::Kind kind) {
    close();
    return kind;
  }

  bool wait(short events, std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  }

  // The first whole answer in what was read, taken off it; none while it is
  // still incomplete. The gateway's answers carry no trailers.
  std::optional<Outcome> complete_answer() {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos || !pending_.starts_with("HTTP/1.1 ")) return std::nullopt;
    std::string head = pending_.substr(0, head_end + 2);
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    const std::size_t body_at = head_end + 4;
    std::size_t end = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      end = body_at + std::strtoull(head.c_str() + at + 17, nullptr, 10);
      if (pending_.size() < end) return std::nullopt;
    } else if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      const std::size_t last = pending_.find("\r\n0\r\n\r\n", body_at - 2);
      if (last == std::string::npos) return std::nullopt;
      end = last + 7;
    } else {
      return std::nullopt;  // close-delimited: not what the gateway sends
    }
    Outcome whole{Outcome::answered, std::atoi(pending_.c_str() + 9), pending_.substr(body_at, end - body_at)};
    pending_.erase(0, end);
    return whole;
  }

  int fd_ = -1;
  std::string pending_;  // read beyond the last answer
};

}  // namespace tolmak::bench
