#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "common/ascii.hpp"
#include "common/zeroing_allocator.hpp"
#include "net/deadline_stream.hpp"
#include "platform/deadline.hpp"
#include "platform/tcp_connection.hpp"

namespace tolmak::net {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using platform::Deadline;
using platform::TcpConnection;
using Clock = std::chrono::steady_clock;

using Buffer = boost::beast::basic_flat_buffer<ZeroingAllocator<char>>;
using Parser = http::request_parser<http::buffer_body, ZeroingAllocator<char>>;

constexpr std::size_t kReadPiece = 8 * 1024;
constexpr std::size_t kWritePiece = 16 * 1024;
// After an answer that closes the connection, what the peer still sends is
// read and dropped for a moment, so the close does not reset the answer away.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// A connection between requests: the socket and the bytes received but not
// yet parsed (a pipelined request may already be there).
struct Connection {
  TcpConnection socket;
  Buffer buffer;
};

// Zeroes bytes before they are dropped from the front of the buffer, since
// they may hold a presented key.
void consume_zeroed(Buffer& buffer, std::size_t n) {
  if (n == 0) return;
  auto data = buffer.data();
  secure_zero(data.data(), std::min(n, data.size()));
  buffer.consume(n);
}

std::unique_ptr<Parser> new_parser(const HttpServerLimits& limits) {
  auto parser = std::make_unique<Parser>();
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_bytes,
                                                                        std::numeric_limits<std::uint32_t>::max())));
  // Bodies are bounded by the reader's caller, not by the parser.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser;
}

// A request with a Transfer-Encoding whose last coding is not chunked has no
// knowable end: the parser would take it as bodiless and run its body as the
// next request. Such a request is refused and its connection closed.
bool body_end_known(const Parser& parser) {
  return parser.chunked() || parser.get().count(http::field::transfer_encoding) == 0;
}

// Writes every byte of `pieces` or fails; each wait bounded by `limit`.
bool write_all(TcpConnection& socket, std::span<std::span<const char>> pieces, std::chrono::milliseconds limit) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].empty()) {
      ++first;
      continue;
    }
    auto n = socket.write_some(pieces.subspan(first), Deadline(limit));
    if (!n) return false;
    std::size_t written = *n;
    while (written > 0 && first < pieces.size()) {
      const std::size_t take = std::min(written, pieces[first].size());
      pieces[first] = pieces[first].subspan(take);
      written -= take;
      if (pieces[first].empty()) ++first;
    }
  }
  return true;
}

bool write_text(TcpConnection& socket, std::string_view text, std::chrono::milliseconds limit) {
  std::array<std::span<const char>, 1> pieces{std::span<const char>(text.data(), text.size())};
  return write_all(socket, pieces, limit);
}

std::string_view reason_of(std::uint16_t status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  if (reason.empty() || reason == "<unknown-status>") return "Unknown";
  return {reason.data(), reason.size()};
}

// What goes back to the receiving thread after a kept-alive answer. Shared
// by the server and every request it handed out; once the server is gone,
// returned connections are simply closed.
struct ReturnChannel {
  std::mutex mutex;
  bool closed = false;                                  // guarded by mutex
  std::vector<std::unique_ptr<Connection>> returned;    // guarded by mutex
  platform::Notifier notifier;

  explicit ReturnChannel(platform::Notifier n) : notifier(std::move(n)) {}

  void give_back(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;  // the connection closes here
      returned.push_back(std::move(connection));
    }
    notifier.notify();
  }
};

}  // namespace

// --- ServerRequest ---------------------------------------------------------

struct ServerRequest::Impl {
  std::unique_ptr<Connection> connection;
  std::unique_ptr<Parser> parser;
  std::shared_ptr<ReturnChannel> channel;
  HttpServerLimits limits;
  std::vector<HeaderField> headers;
  bool expects_continue = false;
  bool continue_sent = false;
  bool responded = false;
  std::optional<ReadError> body_failure;

  Impl(std::unique_ptr<Connection> c, std::unique_ptr<Parser> p, std::shared_ptr<ReturnChannel> ch,
       const HttpServerLimits& l)
      : connection(std::move(c)), parser(std::move(p)), channel(std::move(ch)), limits(l) {
    const auto& message = parser->get();
    for (const auto& field : message) {
      headers.push_back({{field.name_string().data(), field.name_string().size()},
                         {field.value().data(), field.value().size()}});
    }
    const auto expect = message[http::field::expect];
    expects_continue = message.version() >= 11 && text::equals_ignoring_ascii_case({expect.data(), expect.size()},
                                                                             "100-continue");
  }

  std::expected<std::size_t, ReadError> fail(std::string_view what) {
    body_failure = ReadError{std::string(what)};
    return std::unexpected(*body_failure);
  }
};

ServerRequest::ServerRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerRequest::~ServerRequest() {
  // Still here: never answered, or an answer cut short by an exception.
  if (impl_ && impl_->connection) impl_->connection->socket.abort();
}

std::string_view ServerRequest::method() const {
  const auto m = impl_->parser->get().method_string();
  return {m.data(), m.size()};
}

std::string_view ServerRequest::target() const {
  const auto t = impl_->parser->get().target();
  return {t.data(), t.size()};
}

const std::vector<HeaderField>& ServerRequest::headers() const { return impl_->headers; }

std::expected<std::size_t, ReadError> ServerRequest::read_body(std::span<char> buffer) {
  Impl& s = *impl_;
  if (s.body_failure) return std::unexpected(*s.body_failure);
  if (s.responded || !s.connection) return s.fail("request connection failed");
  if (buffer.empty() || s.parser->is_done()) return 0;
  if (s.expects_continue && !s.continue_sent) {
    s.continue_sent = true;
    if (!write_text(s.connection->socket, "HTTP/1.1 100 Continue\r\n\r\n", s.limits.io_timeout)) {
      return s.fail("request connection failed");
    }
  }
  DeadlineStream stream(s.connection->socket, s.limits.io_timeout);
  for (;;) {
    if (s.parser->is_done()) return 0;
    auto& body = s.parser->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    error_code ec;
    try {
      http::read_some(stream, s.connection->buffer, *s.parser, ec);
    } catch (...) {
      ec = boost::asio::error::connection_aborted;
    }
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t filled = buffer.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      const char* what = ec == boost::beast::error::timeout ? "request body read timed out"
                         : ec.category() == make_error_code(http::error::bad_version).category() &&
                                 ec != http::error::partial_message && ec != http::error::end_of_stream
                             ? "request body malformed"
                             : "request connection failed";
      if (filled > 0) {
        s.body_failure = ReadError{what};
        return filled;
      }
      return s.fail(what);
    }
    if (filled > 0) return filled;
  }
}

namespace {

// Ends the connection after the last byte of an answer, complete or not.
void close(ServerRequest::Impl& s) {
  s.connection->socket.close_after_draining(Deadline(kDrainTime), kDrainBytes);
  s.connection.reset();
}

}  // namespace

bool ServerRequest::respond(ServerResponse response) {
  Impl& s = *impl_;
  if (s.responded || !s.connection) return false;
  s.responded = true;
  TcpConnection& socket = s.connection->socket;
  const auto& message = s.parser->get();
  const bool head_request = message.method() == http::verb::head;
  const bool http11 = message.version() >= 11;
  const bool chunked = !response.content_length && http11;
  bool keep_alive = message.keep_alive() && s.parser->is_done() && !s.body_failure && !head_request &&
                    (response.content_length || chunked);

  std::string head;
  head.reserve(160);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_of(response.status);
  head += "\r\n";
  if (!response.content_type.empty()) {
    head += "Content-Type: ";
    head += response.content_type;
    head += "\r\n";
  }
  if (response.content_length) {
    head += "Content-Length: ";
    head += std::to_string(*response.content_length);
    head += "\r\n";
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";

  const auto limit = s.limits.io_timeout;
  // The client is gone or stalled: nothing more can reach it.
  const auto abort = [&] {
    socket.abort();
    s.connection.reset();
    return false;
  };
  // The body failed after the head went out: the answer ends here, short of
  // its terminal chunk or declared length, but what was sent still arrives.
  const auto cut = [&] {
    response.body.reset();
    close(s);
    return false;
  };
  if (!write_text(socket, head, limit)) return abort();

  if (!head_request && response.body) {
    std::array<char, kWritePiece> piece;
    std::uint64_t sent = 0;
    for (;;) {
      std::size_t want = piece.size();
      if (response.content_length) {
        const std::uint64_t left = *response.content_length - sent;
        if (left == 0) break;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(left, want));
      }
      std::expected<std::size_t, ReadError> n = std::unexpected(ReadError{});
      try {
        n = response.body->read(std::span(piece.data(), want));
      } catch (...) {
        return cut();
      }
      if (!n) return cut();
      if (*n == 0) {
        if (response.content_length && sent != *response.content_length) return cut();
        break;
      }
      sent += *n;
      if (chunked) {
        char size_line[24];
        auto [end, ec] = std::to_chars(size_line, size_line + 16, *n, 16);
        (void)ec;
        *end++ = '\r';
        *end++ = '\n';
        std::array<std::span<const char>, 3> pieces{std::span<const char>(size_line, end),
                                                    std::span<const char>(piece.data(), *n),
                                                    std::span<const char>("\r\n", 2)};
        if (!write_all(socket, pieces, limit)) return abort();
      } else {
        std::array<std::span<const char>, 1> pieces{std::span<const char>(piece.data(), *n)};
        if (!write_all(socket, pieces, limit)) return abort();
      }
    }
    if (chunked && !write_text(socket, "0\r\n\r\n", limit)) return abort();
  } else if (!head_request && chunked) {
    if (!write_text(socket, "0\r\n\r\n", limit)) return abort();
  }
  response.body.reset();  // releases an upstream connection before the next request

  if (keep_alive) {
    s.channel->give_back(std::move(s.connection));
  } else {
    close(s);
  }
  return true;
}

// --- HttpServer ------------------------------------------------------------

namespace {

// A connection whose next request head is still arriving.
struct Waiting {
  std::unique_ptr<Connection> connection;
  std::unique_ptr<Parser> parser;
  Clock::time_point deadline;
  bool started = false;  // a byte of this head has arrived
};

}  // namespace

struct HttpServer::Impl {
  platform::TcpListener listener;
  HttpServerLimits limits;
  std::shared_ptr<ReturnChannel> channel;
  std::vector<Waiting> waiting;
  std::deque<std::unique_ptr<ServerRequest>> ready;
  Clock::time_point accept_paused_until{};

  Impl(platform::TcpListener l, const HttpServerLimits& lim, std::shared_ptr<ReturnChannel> c)
      : listener(std::move(l)), limits(lim), channel(std::move(c)) {}

  ~Impl() {
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->closed = true;
      returned.swap(channel->returned);
    }
  }

  void add_waiting(std::unique_ptr<Connection> connection, bool fresh) {
    const auto now = Clock::now();
    Waiting w{std::move(connection), new_parser(limits),
              now + (fresh ? limits.head_timeout : limits.idle_timeout), false};
    // A pipelined request may already sit in the buffer.
    if (w.connection->buffer.size() > 0) {
      w.started = true;
      w.deadline = now + limits.head_timeout;
      if (!parse(w)) return;
      if (w.parser->is_header_done()) {
        hand_out(std::move(w));
        return;
      }
    }
    waiting.push_back(std::move(w));
  }

  // Feeds buffered bytes to the parser; false when the connection must end
  // (a malformed or oversized head: answered 400 / 431 and closed).
  bool parse(Waiting& w) {
    error_code ec;
    const std::size_t used = w.parser->put(w.connection->buffer.data(), ec);
    consume_zeroed(w.connection->buffer, used);
    if (!ec || ec == http::error::need_more) {
      if (!w.parser->is_header_done() && w.connection->buffer.size() > limits.header_bytes) {
        refuse(*w.connection, "431 Request Header Fields Too Large");
        return false;
      }
      if (w.parser->is_header_done() && !body_end_known(*w.parser)) {
        refuse(*w.connection, "400 Bad Request");
        return false;
      }
      return true;
    }
    refuse(*w.connection, ec == http::error::header_limit ? "431 Request Header Fields Too Large"
                                                            : "400 Bad Request");
    return false;
  }

  // A head the server cannot take: a short answer, then the connection ends.
  void refuse(Connection& connection, std::string_view status_line) {
    std::string answer = "HTTP/1.1 ";
    answer += status_line;
    answer += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)write_text(connection.socket, answer, std::chrono::milliseconds(100));
    connection.socket.abort();
  }

  void hand_out(Waiting w) {
    auto impl = std::make_unique<ServerRequest::Impl>(std::move(w.connection), std::move(w.parser), channel, limits);
    ready.push_back(std::make_unique<ServerRequest>(std::move(impl)));
  }

  // Reads what has arrived on a ready connection; false when it ended.
  bool read_available(Waiting& w) {
    for (int round = 0; round < 4; ++round) {
      Buffer& buffer = w.connection->buffer;
      if (buffer.size() > limits.header_bytes) break;
      auto space = buffer.prepare(kReadPiece);
      auto n = w.connection->socket.try_read(std::span<char>(static_cast<char*>(space.data()), space.size()));
      if (!n || (*n && **n == 0)) return false;  // failed, or the peer closed
      if (!*n) break;                           // nothing more for now
      buffer.commit(**n);
      if (!w.started) {
        w.started = true;
        w.deadline = Clock::now() + limits.head_timeout;
      }
    }
    return true;
  }

  void take_returned() {
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      returned.swap(channel->returned);
    }
    for (auto& c : returned) add_waiting(std::move(c), false);
  }

  std::expected<void, ServerFailure> accept_all() {
    for (int i = 0; i < 64; ++i) {
      auto accepted = listener.accept();
      if (!accepted) {
        if (platform::is_transient_socket_error(accepted.error().error_number)) {
          accept_paused_until = Clock::now() + kAcceptBackoff;
          return {};
        }
        return std::unexpected(ServerFailure{accepted.error().what});
      }
      if (!*accepted) return {};
      auto connection = std::make_unique<Connection>(Connection{std::move(**accepted), Buffer{}});
      if (waiting.size() >= limits.max_waiting_connections) {
        connection->socket.abort();
        continue;
      }
      add_waiting(std::move(connection), true);
    }
    return {};
  }

  std::expected<std::unique_ptr<ServerRequest>, ServerFailure> receive(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::vector<platform::PollEntry> entries;
    for (;;) {
      take_returned();
      if (!ready.empty()) {
        auto request = std::move(ready.front());
        ready.pop_front();
        return request;
      }
      auto now = Clock::now();
      // Connections past their deadline end without an answer.
      std::erase_if(waiting, [&](Waiting& w) {
        if (w.deadline > now) return false;
        w.connection->socket.abort();
        return true;
      });
      if (now >= until) return nullptr;

      auto next = until;
      for (const Waiting& w : waiting) next = std::min(next, w.deadline);
      const bool accepting = now >= accept_paused_until;
      if (!accepting) next = std::min(next, accept_paused_until);

      entries.clear();
      entries.push_back({channel->notifier.handle(), false, false});
      entries.push_back({accepting ? listener.handle() : -1, false, false});
      for (const Waiting& w : waiting) entries.push_back({w.connection->socket.handle(), false, false});
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      auto polled = platform::poll_handles(entries, std::max(timeout, std::chrono::milliseconds(0)));
      if (!polled) {
        if (platform::is_transient_socket_error(polled.error().error_number)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return std::unexpected(ServerFailure{polled.error().what});
      }
      if (*polled == 0) continue;
      if (entries[0].ready) channel->notifier.drain();

      // Connections first (by index into `entries`), then new ones, so the
      // indices stay valid while `waiting` changes.
      std::vector<Waiting> still;
      still.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        if (!entries[i + 2].ready) {
          still.push_back(std::move(w));
          continue;
        }
        if (!read_available(w)) {
          w.connection->socket.abort();
          continue;
        }
        if (!parse(w)) continue;
        if (w.parser->is_header_done()) {
          hand_out(std::move(w));
        } else {
          still.push_back(std::move(w));
        }
      }
      waiting = std::move(still);
      if (entries[1].ready) {
        if (auto accepted = accept_all(); !accepted) return std::unexpected(accepted.error());
      }
    }
  }
};

std::expected<std::unique_ptr<HttpServer>, ServerBindError> HttpServer::bind(std::uint16_t port,
                                                                            HttpServerLimits limits) {
  try {
    auto listener = platform::TcpListener::bind_loopback(port);
    if (!listener) {
      return std::unexpected(listener.error().error_number == EADDRINUSE ? ServerBindError::AddressInUse
                                                                          : ServerBindError::Failed);
    }
    auto notifier = platform::Notifier::create();
    if (!notifier) return std::unexpected(ServerBindError::Failed);
    auto channel = std::make_shared<ReturnChannel>(std::move(*notifier));
    return std::make_unique<HttpServer>(std::make_unique<Impl>(std::move(*listener), limits, std::move(channel)));
  } catch (...) {
    return std::unexpected(ServerBindError::Failed);
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->listener.port(); }

std::expected<std::unique_ptr<ServerRequest>, ServerFailure> HttpServer::receive(std::chrono::milliseconds wait) {
  try {
    return impl_->receive(wait);
  } catch (const std::exception& e) {
    return std::unexpected(ServerFailure{e.what()});
  } catch (...) {
    return std::unexpected(ServerFailure{"unexpected failure in the HTTP server"});
  }
}

}  // namespace tolmak::net
