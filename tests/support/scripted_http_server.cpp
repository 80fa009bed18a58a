/*
 * Runs a one-thread HTTP server on a kernel-chosen loopback port that plays a list of scripted
 * steps on each accepted connection. The first connection gets the first script and the second
 * gets the second; every later connection gets the last script. Connections are served one at a
 * time in accept order, so a script that waits holds up any later connection. Requests that
 * scripts read are parsed and appended under mutex_, which requests() and connections_accepted()
 * read from the test's thread. Every blocking wait also polls the stop pipe, so the destructor's
 * byte ends whatever step is running and lets the thread be joined.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tolmak::testing {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    // Only ASCII A to Z are folded, and other bytes must match exactly. ranges::equal is false
    // when the lengths differ.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; };
    return lower(x) == lower(y);
  });
}

// Returns the first matching header's value, so later duplicates are never seen.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_case(key, name)) return value;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Wake { Ready, Stopped, TimedOut };

// Waits for `events` on `fd` (or only for the time, when fd < 0) unless the
// server is being stopped. A negative timeout waits without limit.
Wake wait_for(int stop_fd, int fd, short events, int timeout_ms) {
  // When fd < 0, count is 1 and only the stop pipe is polled, so the second entry is ignored.
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, count, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // A poll error other than EINTR counts as a stop. A stop also wins when fd is ready at the
    // same time.
    if (r < 0 || fds[0].revents != 0) return Wake::Stopped;
    if (r == 0) return Wake::TimedOut;
    return Wake::Ready;
  }
}

// One accepted connection and what has been read from it but not yet used.
struct Peer {
  int fd;
  int stop_fd;
  // Bytes received past the last parsed request. A pipelined request that arrived with the
  // previous one is parsed from here before any new recv.
  std::string pending;

  // Appends whatever arrives next; false once the peer closed, failed, or the server stops.
  bool receive_more() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The accepted socket is non-blocking, so EAGAIN means nothing has arrived yet. The wait
      // happens in poll, which wakes early only when the server stops.
      if (wait_for(stop_fd, fd, POLLIN, -1) != Wake::Ready) return false;
    }
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;  // the client hung up
      if (wait_for(stop_fd, fd, POLLOUT, -1) != Wake::Ready) return false;
    }
    return true;
  }

  std::optional<RecordedRequest> read_request() {
    std::size_t end;
    // A peer that closes before the blank line ends the head gives nullopt. What was already
    // received stays pending.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!receive_more()) return std::nullopt;

    RecordedRequest request;
    const std::string_view head(pending.data(), end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t last_space = request_line.rfind(' ');
    // A request line with fewer than two spaces leaves method, target and version empty. The
    // target runs from the first space to the last, so "GET /a b HTTP/1.1" gives the target "/a
    // b".
    if (first_space != std::string_view::npos && last_space > first_space) {
      request.method = request_line.substr(0, first_space);
      request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
      request.version = request_line.substr(last_space + 1);
    }
    // Each CRLF-separated line after the request line that has a colon becomes a header, with the
    // value trimmed of spaces and tabs. Lines without a colon are skipped. The last line runs to
    // the head's end, because npos is passed as its length.
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    std::size_t length = 0;
    // Only Content-Length sizes the body, and any other framing gives an empty body. stoull throws
    // on a value that does not start with a number, and serve's catch reports that.
    if (auto value = find_header(request.headers, "Content-Length")) length = std::stoull(*value);
    // Example: a head ending at 30 with Content-Length 5 needs 30 + 4 + 5 = 39 bytes before the
    // request is complete.
    const std::size_t total = end + 4 + length;
    while (pending.size() < total)
      if (!receive_more()) return std::nullopt;
    request.body = pending.substr(end + 4, length);
    request.raw = pending.substr(0, total);
    // Only this request's bytes are dropped, so bytes of a next pipelined request stay pending.
    pending.erase(0, total);
    return request;
  }
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

std::vector<step::Step> step::trickle(std::string_view bytes, std::size_t piece, std::chrono::milliseconds interval) {
  std::vector<Step> steps;
  // piece must not be 0. Each piece takes a wait and then a send: 10 bytes in pieces of 4 give
  // pieces of 4, 4 and 2, which is 6 steps, with a wait before the first piece too.
  steps.reserve(2 * ((bytes.size() + piece - 1) / piece));
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    steps.emplace_back(std::in_place_type<Wait>, interval);
    steps.emplace_back(std::in_place_type<Send>, std::string(bytes.substr(at, piece)));
  }
  return steps;
}

Script answer_with(std::string raw_response) {
  return {step::read_request(), step::send(std::move(raw_response)), step::close()};
}

std::string http_response(unsigned status, std::string_view reason, const HeaderList& headers,
                          std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // Content-Length is derived from the body only when the caller set neither framing header. A
  // length or chunked framing given by the caller is sent as given.
  if (!find_header(headers, "Content-Length") && !find_header(headers, "Transfer-Encoding"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view chunk = body.substr(at, piece);
    std::string size;
    // The size is written in lowercase hex, most significant digit first: a 26-byte chunk gives
    // "1a". Inside the loop the chunk is never empty, so the size is never empty either.
    for (std::size_t n = chunk.size(); n != 0; n /= 16) size.insert(size.begin(), text::kLowerHexDigits[n % 16]);
    out += size + "\r\n";
    out += chunk;
    out += "\r\n";
  }
  // The zero chunk and blank line end every body. An empty input gives only this terminator.
  out += "0\r\n\r\n";
  return out;
}

ScriptedHttpServer::ScriptedHttpServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  // An empty list becomes one empty script, which closes each connection right after it is
  // accepted. serve indexes scripts_ and needs at least one entry.
  if (scripts_.empty()) scripts_.emplace_back();
  int pipe_fds[2];
  // On any setup failure the test is failed and no thread is started.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  stop_read_ = pipe_fds[0];
  stop_write_ = pipe_fds[1];

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port 0 lets the kernel pick a free port, and getsockname reads back which one it picked.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last, after every field that serve reads has been set.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  if (stop_write_ >= 0) {
    const char byte = 0;
    // One byte makes the stop pipe readable, which ends the thread's current wait. It has to come
    // before join, which would otherwise wait on a wait that never ends.
    while (::write(stop_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_read_, stop_write_})
    if (fd >= 0) ::close(fd);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the test can inspect it while the thread is still
  // appending.
  return requests_;
}

std::size_t ScriptedHttpServer::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::uint16_t ScriptedHttpServer::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  // Binding port 0 makes the kernel pick a free port. Closing the socket releases that port with
  // nothing listening on it.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

void ScriptedHttpServer::serve() {
  try {
    for (std::size_t index = 0;;) {
      if (wait_for(stop_read_, listener_, POLLIN, -1) != Wake::Ready) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // A failed accept goes back to waiting.
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      // min keeps every connection after the last script on that last script.
      run(fd, scripts_[std::min(index++, scripts_.size() - 1)]);
      ::close(fd);
    }
  } catch (const std::exception& e) {
    // An exception ends the server thread and fails the test. No later connection is accepted.
    ADD_FAILURE() << "scripted server: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "scripted server: unknown failure";
  }
}

void ScriptedHttpServer::run(int fd, const Script& script) {
  Peer peer{fd, stop_read_, {}};
  for (const auto& current : script) {
    if (std::holds_alternative<step::ReadRequest>(current)) {
      auto request = peer.read_request();
      // A peer that closes, or a stop, ends the script, and serve then closes the connection.
      if (!request) return;
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(*request));
    } else if (const auto* send = std::get_if<step::Send>(&current)) {
      if (!peer.send_all(send->bytes)) return;
    } else if (const auto* pause = std::get_if<step::Wait>(&current)) {
      // A wait step ends the script unless its whole duration passed, so a stop cuts it short.
      if (wait_for(stop_read_, -1, 0, static_cast<int>(pause->duration.count())) != Wake::TimedOut) return;
    } else {
      // Any other step is Close: it ends the script, serve closes the socket, and the steps after
      // it never run.
      return;  // Close
    }
  }
}

}  // namespace tolmak::testing
