// A plain loopback TCP client for tests that need to send exact bytes (broken
// heads, pipelined requests, slow senders) and look at exactly what came back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolmak::testing {

class RawConnection {
 public:
  // How a read that stopped short of what it waited for ended.
  enum class End { complete, closed, reset, timed_out };

  explicit RawConnection(std::uint16_t port);  // connects to 127.0.0.1; connected() tells
  // The same, giving up once `connect_limit` passes (a server that does not
  // accept leaves the handshake waiting in its queue).
  RawConnection(std::uint16_t port, std::chrono::milliseconds connect_limit);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Sends what the socket takes at once; returns how many bytes that was.
  std::size_t send_some(std::string_view bytes);
  // Reads until `stop` appears in what was read so far, the peer closes, or
  // `timeout` passes; returns everything read by this call.
  std::string read_until(std::string_view stop, std::chrono::milliseconds timeout);
  // Reads until the peer closes (or the time-out); `reset` tells whether it
  // ended with a connection reset rather than an orderly close.
  std::string read_to_close(std::chrono::milliseconds timeout, bool* reset = nullptr, bool* timed_out = nullptr);
  // One complete answer (head plus a Content-Length or chunked body); `end`
  // tells whether it came whole, and if not why.
  std::string read_response(std::chrono::milliseconds timeout, End* end = nullptr);
  // Whether the peer has ended the connection (an end of stream or a reset
  // waits to be read) while nothing was asked of it.
  bool ended_by_peer() const;
  // TCP segments carrying data that have reached this end so far (none when
  // the kernel cannot tell). On loopback, with the peer's Nagle off, each of
  // the peer's writes of a small answer arrives as a segment of its own: the
  // count tells an answer written at once from one written in pieces.
  std::optional<std::uint32_t> data_segments_received() const;
  void close();
  // Closes with a reset instead of an orderly close.
  void reset();
  // Closes the sending side only; reading goes on.
  void shut_sending();

 private:
  int fd_ = -1;
  std::string pending_;  // read beyond the last answer returned
};

}  // namespace tolmak::testing
