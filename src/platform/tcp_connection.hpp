// A connected IPv4 TCP socket, non-blocking underneath, whose reads and writes
// block only until a Deadline. Owns its descriptor; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/deadline.hpp"

namespace tolmak::platform {

struct SocketFailure {
  enum class Kind {
    Refused,   // connect failed: refused, unreachable, no such address
    Timeout,   // the deadline passed while waiting
    Io,        // any other socket error
  };
  Kind kind;
  int error_number = 0;  // errno, 0 when not from a system call
  std::string what;      // the failing step and its system text, for logs
};

class TcpConnection {
 public:
  // Connects to `ipv4` (a dotted-quad literal, never resolved) within the
  // deadline; the socket is close-on-exec with TCP_NODELAY.
  static std::expected<TcpConnection, SocketFailure> connect(const std::string& ipv4, std::uint16_t port,
                                                             const Deadline& deadline);

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // Reads at least one byte; 0 means the peer closed its side.
  std::expected<std::size_t, SocketFailure> read_some(std::span<char> buffer, const Deadline& deadline);
  // Writes at least one byte of the first non-empty piece (scatter-gather);
  // never raises SIGPIPE.
  std::expected<std::size_t, SocketFailure> write_some(std::span<const std::span<const char>> pieces,
                                                       const Deadline& deadline);

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tolmak::platform
