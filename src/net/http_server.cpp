#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "common/ascii.hpp"
#include "common/zeroing_allocator.hpp"
#include "net/deadline_stream.hpp"
#include "net/http_body_read.hpp"
#include "platform/deadline.hpp"
#include "platform/descriptor_limit.hpp"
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
// New connections taken in one pass. A crowd with more connections than the
// cap keeps reopening those the server ends; a client connecting behind it
// waits for the crowd to be taken first, so a pass takes many, yet few
// enough that the pass stays short for everyone already connected.
constexpr std::size_t kAcceptsPerPass = 512;
// A real client's first bytes may arrive a moment after its connection is
// accepted, and its head in more than one piece: for this long a new
// connection ranks as new, neither as silent nor as a slow head.
constexpr std::chrono::milliseconds kNewConnectionGrace{1000};
// What an end without a reset reads and drops of the peer's unread input.
constexpr std::size_t kOrderlyCloseBytes = 64 * 1024;
// The listening socket and the wake-up handle.
constexpr std::size_t kServerDescriptors = 2;

struct ReturnChannel;

// Counts one client connection against the server's bound for as long as it
// lives, wherever the connection is (waiting, draining, or in a request).
class Seat {
 public:
  explicit Seat(std::shared_ptr<ReturnChannel> channel);
  ~Seat();
  Seat(Seat&&) noexcept = default;
  Seat& operator=(Seat&&) = delete;
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

 private:
  std::shared_ptr<ReturnChannel> channel_;
};

// A client connection: the socket and the bytes received but not yet parsed
// (a pipelined request may already be there).
struct Connection {
  TcpConnection socket;
  Buffer buffer;
  Seat seat;
  // The client has shut its sending side: what is buffered is all it sends,
  // and the connection closes after the answer to it.
  bool peer_done = false;
  // Its client proved it may be served (ServerRequest::trust_connection).
  bool trusted = false;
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

// How long a write may wait for room in the socket; none: not at all.
using WriteWait = std::optional<std::chrono::milliseconds>;

// Writes every byte of `text` or fails; each wait bounded by `wait`.
bool write_text(TcpConnection& socket, std::string_view text, WriteWait wait) {
  while (!text.empty()) {
    const std::array<std::span<const char>, 1> piece{std::span<const char>(text.data(), text.size())};
    auto n = wait ? socket.write_some(piece, Deadline(*wait)) : socket.try_write(piece);
    if (!n || *n == 0) return false;
    text.remove_prefix(std::min(*n, text.size()));
  }
  return true;
}

std::string_view reason_of(std::uint16_t status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  if (reason.empty() || reason == "<unknown-status>") return "Unknown";
  return {reason.data(), reason.size()};
}

// What goes back to the receiving thread: kept-alive connections for their
// next request, and connections whose last answer is out and whose sending
// side is closed, to be drained there without holding anyone up; and the
// count of seats. Shared by the server, every request it handed out and
// every connection's seat; once the server is gone, returned connections
// are closed by whoever returns them, so none stays held here.
struct ReturnChannel {
  std::mutex mutex;
  bool closed = false;                                  // guarded by mutex
  std::vector<std::unique_ptr<Connection>> returned;    // guarded by mutex
  std::vector<std::unique_ptr<Connection>> closing;     // guarded by mutex
  std::atomic<std::thread::id> receiver{};              // the thread that calls receive(), if any
  platform::Notifier notifier;
  // Client connections alive, wherever they are (their seats).
  std::atomic<std::size_t> held{0};
  // Set while the receiving thread has stopped accepting at the bound: the
  // next seat that frees wakes it.
  std::atomic<bool> wake_on_release{false};

  explicit ReturnChannel(platform::Notifier n) : notifier(std::move(n)) {}

  void give_back(std::unique_ptr<Connection> connection) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;  // the connection closes here
      first = nothing_returned();
      returned.push_back(std::move(connection));
    }
    if (first) wake_receiver();
  }

  // False once the server is gone; the connection is then still the caller's.
  bool hand_over_close(std::unique_ptr<Connection>& connection) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return false;
      first = nothing_returned();
      closing.push_back(std::move(connection));
    }
    if (first) wake_receiver();
    return true;
  }

  // The receiving thread takes both lists whole, after draining its wake-ups
  // and before it polls again: only what comes back to empty lists needs to
  // wake it, the rest is taken along. Called with mutex held.
  bool nothing_returned() const { return returned.empty() && closing.empty(); }

  bool on_receiving_thread() const { return receiver.load() == std::this_thread::get_id(); }

  // The receiving thread takes what came back before its next poll, so it
  // needs no wake-up from itself (as after a busy answer it gave).
  void wake_receiver() {
    if (!on_receiving_thread()) notifier.notify();
  }
};

Seat::Seat(std::shared_ptr<ReturnChannel> channel) : channel_(std::move(channel)) { channel_->held.fetch_add(1); }

Seat::~Seat() {
  if (!channel_) return;  // moved from
  channel_->held.fetch_sub(1);
  if (channel_->wake_on_release.exchange(false)) channel_->wake_receiver();
}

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

platform::HangupWatch ServerRequest::client_watch() const {
  return impl_->connection ? impl_->connection->socket.hangup_watch() : platform::HangupWatch{};
}

void ServerRequest::trust_connection() {
  if (impl_->connection) impl_->connection->trusted = true;
}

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
  const BodyPiece piece = read_body_piece(stream, s.connection->buffer, *s.parser, buffer);
  if (piece.error) {
    const ReadFailure failure = sort_read_failure(piece.error);
    s.body_failure = ReadError{failure == ReadFailure::TimedOut    ? "request body read timed out"
                               : failure == ReadFailure::Malformed ? "request body malformed"
                                                                   : "request connection failed"};
    if (piece.filled == 0) return std::unexpected(*s.body_failure);
  }
  return piece.filled;
}

namespace {

// Ends the connection after the last byte of an answer, complete or not:
// our side stops sending, and what the client still sends is drained by
// the receiving thread, so the close cannot reset the answer away.
void close(ServerRequest::Impl& s) {
  std::unique_ptr<Connection> connection = std::move(s.connection);
  if (!connection->socket.close_sending()) return;
  if (!s.channel->hand_over_close(connection)) {
    connection->socket.close_after_draining(Deadline(kDrainTime), kDrainBytes);
  }
}

}  // namespace

void ServerRequest::close_unanswered() {
  Impl& s = *impl_;
  if (s.responded || !s.connection) return;
  s.responded = true;
  close(s);
}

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
                    !s.connection->peer_done && (response.content_length || chunked);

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

  // The receiving thread serves every other client: it never waits on this one.
  const WriteWait limit = s.channel->on_receiving_thread() ? WriteWait{} : WriteWait{s.limits.io_timeout};
  // The client is gone or stalled: nothing more can reach it.
  const auto abort = [&] {
    response.body.reset();  // its upstream connection may watch this socket's handle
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
  // What is ready to go out. It is written before any body read that may
  // wait, so the client has every byte produced so far; a body at hand
  // gathers here first and leaves with the head in as few writes as fit.
  std::string out = std::move(head);
  const bool body_at_hand = response.body && response.body->at_hand();
  const auto flush = [&] {
    const bool written = out.empty() || write_text(socket, out, limit);
    out.clear();
    return written;
  };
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
      if (!body_at_hand && !flush()) return abort();
      std::expected<std::size_t, ReadError> n = std::unexpected(ReadError{});
      try {
        n = response.body->read(std::span(piece.data(), want));
      } catch (...) {
        return flush() ? cut() : abort();
      }
      if (!n) return flush() ? cut() : abort();
      if (*n == 0) {
        if (response.content_length && sent != *response.content_length) return flush() ? cut() : abort();
        break;
      }
      sent += *n;
      if (chunked) {
        char size_line[16];
        const auto [end, ec] = std::to_chars(size_line, size_line + sizeof size_line, *n, 16);
        (void)ec;
        out.append(size_line, end);
        out += "\r\n";
        out.append(piece.data(), *n);
        out += "\r\n";
      } else {
        out.append(piece.data(), *n);
      }
      if ((!body_at_hand || out.size() >= kWritePiece) && !flush()) return abort();
    }
  }
  if (!head_request && chunked) out += "0\r\n\r\n";
  if (!flush()) return abort();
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
  std::unique_ptr<Parser> parser;  // made once its first byte arrives
  Clock::time_point since;     // accepted, or back from its last answer
  Clock::time_point deadline;
  std::optional<Clock::time_point> started;  // when this head's first byte arrived
  bool kept_alive = false;     // back from an answer rather than newly accepted
  // Its earlier answers still sit unsent in the socket because the client
  // does not read: its next request waits until they have gone, so that
  // the answer to it starts on an empty socket instead of holding a worker
  // in a write to a full one.
  bool flushing = false;
  // What the last poll found on it: something to read (or room, while
  // flushing), and whether it failed or hung up.
  bool polled = false;
  bool poll_failed = false;
};

// A connection whose last answer is out and whose sending side is closed:
// what the client still sends is read and dropped until it closes too.
struct Closing {
  std::unique_ptr<Connection> connection;
  Clock::time_point deadline;
  std::size_t drained = 0;
  bool polled = false;  // the last poll found something to read
};

// What ending a held connection costs, least first: the order in which
// connections make room. A kept-alive connection whose client never proved
// it may be served goes before a new one, whose client may be about to; a
// trusted one never goes, unless the server trusts every client alike.
enum class Standing {
  Silent,             // accepted a while ago, nothing sent
  Incomplete,         // part of a head sent, kept alive or accepted a while ago
  Draining,           // its last answer is out
  Idle,               // kept alive, waiting for its next request
  Pipelined,          // kept alive, its next request pipelined and not handed out yet
  Fresh,              // just accepted, nothing or part of a head sent yet
  TrustedIdle,        // kept alive and trusted, waiting for its next request
  TrustedPipelined,   // kept alive and trusted, its next request waiting for its turn
  TrustedIncomplete,  // kept alive and trusted, part of its next head sent
};

// A request its client pipelined behind its last one, parsed from what the
// connection had buffered when it came back from the answer.
struct Pipelined {
  std::unique_ptr<ServerRequest::Impl> request;
  Clock::time_point since;  // back from the answer
};

// A new connection within its first second ranks as new whether or not its
// head has begun: a client may write its head in more than one piece, and
// one that began a moment ago is no slow-head attacker yet. Where every
// client is trusted alike, trust tells nothing about a head that is slow to
// come.
Standing standing_of(const Waiting& w, Clock::time_point now, bool every_client_trusted) {
  const bool young = !w.kept_alive && now - w.since < kNewConnectionGrace;
  if (w.started && !young) {
    return w.connection->trusted && !every_client_trusted ? Standing::TrustedIncomplete : Standing::Incomplete;
  }
  if (w.kept_alive) return w.connection->trusted ? Standing::TrustedIdle : Standing::Idle;
  return young ? Standing::Fresh : Standing::Silent;
}

// Within a standing, the connection that has waited longest goes first.
Clock::time_point waiting_since(const Waiting& w) { return w.started ? *w.started : w.since; }

// Never more than asked for, and below the descriptor limit by the server's
// own descriptors and the reserve for the rest of the process.
std::size_t size_connection_cap(const HttpServerLimits& limits, std::size_t descriptor_limit) {
  const std::size_t kept = kServerDescriptors + limits.reserved_descriptors;
  // A limit too small for the reserve still leaves the server half of it.
  const std::size_t room = descriptor_limit / 2 > kept ? descriptor_limit - kept : descriptor_limit / 2;
  return std::max<std::size_t>(1, std::min(limits.max_connections, room));
}

}  // namespace

struct HttpServer::Impl {
  platform::TcpListener listener;
  HttpServerLimits limits;
  std::size_t cap;
  // The most connections held at once: the cap, and a margin past it that
  // only new connections which brought a whole request take, rather than
  // end a new or trusted connection. The margin is a share of the
  // descriptors kept back for the rest of the process, so the bound leaves
  // most of them to it.
  std::size_t bound;
  std::shared_ptr<ReturnChannel> channel;
  std::vector<Waiting> waiting;
  std::vector<Closing> closing;
  // Requests that this poll pass brought, handed out one per receive() call,
  // those on trusted connections first: a crowd of others read in the same
  // pass does not go before a client that proved it may be served. Both
  // empty whenever the server polls.
  std::deque<std::unique_ptr<ServerRequest>> ready_trusted;
  std::deque<std::unique_ptr<ServerRequest>> ready;
  // Requests clients pipelined: they are handed out behind the next poll pass,
  // so a connection gets one request handed out per pass. Until then the
  // server holds them itself, and an untrusted one's connection may end for
  // room: nobody answering bounds how many clients keep requests there.
  std::vector<Pipelined> next_pass;
  Clock::time_point accept_paused_until{};

  Impl(platform::TcpListener l, const HttpServerLimits& lim, std::size_t connection_cap,
       std::shared_ptr<ReturnChannel> c)
      : listener(std::move(l)),
        limits(lim),
        cap(connection_cap),
        bound(connection_cap + std::min(lim.reserved_descriptors, connection_cap) / 4),
        channel(std::move(c)) {}

  ~Impl() {
    std::vector<std::unique_ptr<Connection>> returned;
    std::vector<std::unique_ptr<Connection>> closed;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->closed = true;
      channel->receiver.store(std::thread::id{});
      returned.swap(channel->returned);
      closed.swap(channel->closing);
    }
  }

  std::size_t held() const { return channel->held.load(); }

  // A newly accepted connection. What its client sent along is read at
  // once: a request that arrived whole is served without another poll, and
  // a client that has begun its head is not taken for a silent one. True
  // when it brought a whole request.
  bool add_accepted(std::unique_ptr<Connection> connection) {
    const auto now = Clock::now();
    Waiting w{std::move(connection), nullptr, now, now + limits.head_timeout};
    if (!read_available(w)) {
      w.connection->socket.abort();
      return false;
    }
    const std::size_t ready_before = ready.size() + ready_trusted.size();
    advance(std::move(w), Turn::ThisPass);
    return ready.size() + ready_trusted.size() > ready_before;
  }

  // A kept-alive connection back from its answer. A request its client
  // pipelined waits for the next pass.
  void add_returned(std::unique_ptr<Connection> connection) {
    const auto now = Clock::now();
    Waiting w{std::move(connection), nullptr, now, now + limits.idle_timeout};
    w.kept_alive = true;
    if (w.connection->buffer.size() > 0) {
      w.started = now;
      w.deadline = now + limits.head_timeout;
    }
    if (w.connection->socket.has_unsent_output()) {
      w.flushing = true;
      w.connection->socket.set_writable_only_when_sent(true);
      waiting.push_back(std::move(w));
      return;
    }
    advance(std::move(w), Turn::NextPass);
  }

  void hand_out(std::unique_ptr<ServerRequest::Impl> request) {
    auto& tier = request->connection->trusted ? ready_trusted : ready;
    tier.push_back(std::make_unique<ServerRequest>(std::move(request)));
  }

  // Whether a whole head found now is handed out in this pass or, pipelined
  // behind the answer just given, in the next.
  enum class Turn { ThisPass, NextPass };

  // Takes a waiting connection on from what it has buffered: a whole head
  // takes its `turn`, a bad one is refused; a client that stopped sending
  // before a whole head ends (in order when it sent nothing of one, as a
  // pooled client closing between requests does); anything else goes on
  // waiting.
  void advance(Waiting w, Turn turn) {
    if (w.connection->buffer.size() > 0) {
      if (!parse(w)) return;
      if (w.parser->is_header_done()) {
        auto impl = std::make_unique<ServerRequest::Impl>(std::move(w.connection), std::move(w.parser), channel, limits);
        if (turn == Turn::NextPass) {
          next_pass.push_back({std::move(impl), w.since});
        } else {
          hand_out(std::move(impl));
        }
        return;
      }
    }
    if (w.connection->peer_done) {
      if (w.started) {
        w.connection->socket.abort();
      } else {
        w.connection->socket.close_now_in_order(kOrderlyCloseBytes);
      }
      return;
    }
    waiting.push_back(std::move(w));
    note_waiting(waiting.size() - 1);
  }

  // Feeds buffered bytes to the parser; false when the connection must end
  // (a malformed or oversized head: answered 400 / 431 and closed).
  bool parse(Waiting& w) {
    if (!w.parser) w.parser = new_parser(limits);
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

  // A head the server cannot take: a short answer if it fits at once, then
  // the connection ends.
  void refuse(Connection& connection, std::string_view status_line) {
    std::string answer = "HTTP/1.1 ";
    answer += status_line;
    answer += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)write_text(connection.socket, answer, WriteWait{});
    connection.socket.abort();
  }

  // Reads what has arrived on a connection; false when it failed. The end
  // of the client's stream marks it done sending (what it sent is served).
  bool read_available(Waiting& w) {
    // Read through scratch space, so that a connection's buffer holds what
    // it was sent rather than a whole piece, most of it never used.
    std::array<char, kReadPiece> scratch;
    for (int round = 0; round < 4; ++round) {
      Buffer& buffer = w.connection->buffer;
      if (buffer.size() > limits.header_bytes) break;
      auto n = w.connection->socket.try_read(scratch);
      if (!n) return false;
      if (!*n) break;  // nothing more for now
      if (**n == 0) {
        w.connection->peer_done = true;
        break;
      }
      const std::size_t got = **n;
      std::memcpy(buffer.prepare(got).data(), scratch.data(), got);
      buffer.commit(got);
      secure_zero(scratch.data(), got);  // it may hold a presented key
      if (!w.started) {
        w.started = Clock::now();
        w.deadline = *w.started + limits.head_timeout;
      }
    }
    return true;
  }

  // Drops what a closing connection's peer still sends; false once it is done
  // (the peer closed or failed, or sent more than is worth reading).
  static bool drain_available(Closing& c) {
    std::array<char, kReadPiece> scratch;
    for (int round = 0; round < 4; ++round) {
      auto n = c.connection->socket.try_read(scratch);
      if (!n || (*n && **n == 0)) return false;
      if (!*n) return true;
      c.drained += **n;
      if (c.drained > kDrainBytes) return false;
    }
    return true;
  }

  // Closes our side in order and drains the rest on this thread.
  void end_in_order(std::unique_ptr<Connection> connection, Clock::time_point now) {
    if (!connection->socket.close_sending()) return;  // failed already: it just closes
    closing.push_back({std::move(connection), now + kDrainTime});
  }

  void take_returned() {
    std::vector<std::unique_ptr<Connection>> returned;
    std::vector<std::unique_ptr<Connection>> to_close;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      returned.swap(channel->returned);
      to_close.swap(channel->closing);
    }
    for (auto& c : returned) add_returned(std::move(c));
    const auto deadline = Clock::now() + kDrainTime;
    for (auto& c : to_close) closing.push_back({std::move(c), deadline});
  }

  // Connections past their deadline end. A kept-alive one that waited for
  // its next request in vain ends in order, so its client reads an end of
  // stream and opens a new connection next time; a head that did not come
  // whole in time ends with a reset.
  void expire(Clock::time_point now) {
    auto kept = waiting.begin();
    for (Waiting& w : waiting) {
      if (w.deadline > now) {
        if (&*kept != &w) *kept = std::move(w);
        ++kept;
      } else if (w.kept_alive && !w.started) {
        end_in_order(std::move(w.connection), now);
      } else {
        w.connection->socket.abort();
      }
    }
    waiting.erase(kept, waiting.end());
    std::erase_if(closing, [&](const Closing& c) { return c.deadline <= now; });
  }

  // A held connection: what ending it costs, since when, and where it is.
  enum class From { Waiting, Closing, NextPass };
  struct Pick {
    Standing standing;
    Clock::time_point since;
    From from;
    std::size_t index;
  };

  Pick waiting_pick(std::size_t index, Clock::time_point now) const {
    const Waiting& w = waiting[index];
    return {standing_of(w, now, limits.every_client_trusted), waiting_since(w), From::Waiting, index};
  }

  // Calls `visit` with every connection the server holds itself.
  template <typename Visit>
  void each_held(Clock::time_point now, Visit visit) const {
    for (std::size_t i = 0; i < waiting.size(); ++i) visit(waiting_pick(i, now));
    for (std::size_t i = 0; i < closing.size(); ++i) {
      visit(Pick{Standing::Draining, closing[i].deadline, From::Closing, i});
    }
    for (std::size_t i = 0; i < next_pass.size(); ++i) {
      const bool trusted = next_pass[i].request->connection->trusted;
      visit(Pick{trusted ? Standing::TrustedPipelined : Standing::Pipelined, next_pass[i].since, From::NextPass, i});
    }
  }

  bool may_end_at_bound(const Pick& pick) const { return pick.standing <= dearest_at_bound(); }

  bool any_may_end_at_bound(Clock::time_point now) const {
    bool found = false;
    each_held(now, [&](const Pick& pick) { found = found || may_end_at_bound(pick); });
    return found;
  }

  // While accepting, the held connections that may end for room, cheapest
  // on top: each newcomer at the bound then costs a step of a heap rather
  // than a look at every held connection. A connection that ends stays in
  // its list, emptied, until the accepts are done, so the places noted
  // here hold meanwhile. Built at the first need in a run of accepts.
  std::vector<Pick> room_order;
  bool room_order_built = false;

  static bool costs_more(const Pick& a, const Pick& b) {
    return std::tie(a.standing, a.since) > std::tie(b.standing, b.since);
  }

  // A connection just held, for room made later in this run of accepts.
  void note_waiting(std::size_t index) {
    if (!room_order_built) return;
    const Pick pick = waiting_pick(index, Clock::now());
    if (!may_end_at_bound(pick)) return;
    room_order.push_back(pick);
    std::push_heap(room_order.begin(), room_order.end(), costs_more);
  }

  void build_room_order(Clock::time_point now) {
    room_order.clear();
    room_order_built = true;
    each_held(now, [&](const Pick& pick) {
      if (may_end_at_bound(pick)) room_order.push_back(pick);
    });
    std::make_heap(room_order.begin(), room_order.end(), costs_more);
  }

  bool still_held(const Pick& pick) const {
    switch (pick.from) {
      case From::Waiting: return waiting[pick.index].connection != nullptr;
      case From::Closing: return closing[pick.index].connection != nullptr;
      case From::NextPass: return next_pass[pick.index].request != nullptr;
    }
    return false;
  }

  // Ends the held connection that costs least to end (the order is
  // Standing's), if it costs no more than `dearest`; false when none may go.
  // Only while accepting: its place empties, and the lists close up after.
  bool evict_one(Clock::time_point now, Standing dearest) {
    if (!room_order_built) build_room_order(now);
    while (!room_order.empty() && !still_held(room_order.front())) {
      std::pop_heap(room_order.begin(), room_order.end(), costs_more);
      room_order.pop_back();
    }
    if (room_order.empty() || room_order.front().standing > dearest) return false;
    const Pick pick = room_order.front();
    std::pop_heap(room_order.begin(), room_order.end(), costs_more);
    room_order.pop_back();
    switch (pick.from) {
      case From::Closing:
        closing[pick.index].connection->socket.close_now_in_order(kOrderlyCloseBytes);
        closing[pick.index].connection.reset();
        return true;
      case From::NextPass:
        // Its answers so far are out; the client retries what it pipelined
        // behind them on a new connection.
        next_pass[pick.index].request->connection->socket.close_now_in_order(kOrderlyCloseBytes);
        next_pass[pick.index].request.reset();
        return true;
      case From::Waiting:
        break;
    }
    std::unique_ptr<Connection>& connection = waiting[pick.index].connection;
    if (pick.standing == Standing::Idle || pick.standing == Standing::TrustedIdle) {
      connection->socket.close_now_in_order(kOrderlyCloseBytes);  // a pooled client retries on a new connection
    } else {
      connection->socket.abort();
    }
    connection.reset();
    return true;
  }

  // After a run of accepts: the places of connections ended for room close up.
  void settle_room_order() {
    if (!room_order_built) return;
    room_order.clear();
    room_order_built = false;
    std::erase_if(waiting, [](const Waiting& w) { return !w.connection; });
    std::erase_if(closing, [](const Closing& c) { return !c.connection; });
    std::erase_if(next_pass, [](const Pipelined& p) { return !p.request; });
  }

  // The dearest connection that may end for a newcomer at the bound: any
  // but a trusted one or one carrying a request, unless every client is
  // trusted alike; then kept-alive ones go too, the longest idle first, so
  // that one client's kept-alive connections cannot hold every seat.
  Standing dearest_at_bound() const {
    return limits.every_client_trusted ? Standing::TrustedPipelined : Standing::Fresh;
  }

  // Whether a new connection may be taken without going past the bound:
  // below it, or once a held connection that may end for a newcomer has
  // made room. A connection ends only for one that is waiting to be taken.
  bool seat_for_newcomer() {
    if (held() < bound) return true;
    std::array<platform::PollEntry, 1> pending{platform::PollEntry{listener.handle()}};
    const auto polled = platform::poll_handles(pending, std::chrono::milliseconds(0));
    if (!polled || *polled == 0) return false;
    return evict_one(Clock::now(), dearest_at_bound());
  }

  // Whether the listener is worth polling: a seat is free, or one can be
  // made. When neither, every held connection carries a request or is
  // trusted: newcomers wait in the listen queue, and the seat that frees
  // first (on any thread) wakes this one.
  bool seat_within_reach(Clock::time_point now) {
    if (held() < bound) return true;
    channel->wake_on_release.store(true);
    if (held() < bound || any_may_end_at_bound(now)) {
      channel->wake_on_release.store(false);
      return true;
    }
    return false;
  }

  std::expected<void, ServerFailure> accept_all() {
    // Whatever way the accepts end, no emptied place outlives them.
    struct Settle {
      Impl& impl;
      ~Settle() { impl.settle_room_order(); }
    } settle{*this};
    return accept_some();
  }

  std::expected<void, ServerFailure> accept_some() {
    for (std::size_t i = 0; i < kAcceptsPerPass; ++i) {
      if (!seat_for_newcomer()) return {};
      auto accepted = listener.accept();
      if (!accepted) {
        const int error = accepted.error().error_number;
        // Out of descriptors: a connection that may go makes room and the
        // accept is tried again, rather than the listener pausing while
        // idle connections hold every descriptor.
        if ((error == EMFILE || error == ENFILE) && evict_one(Clock::now(), dearest_at_bound())) continue;
        if (platform::is_transient_socket_error(error)) {
          accept_paused_until = Clock::now() + kAcceptBackoff;
          return {};
        }
        return std::unexpected(ServerFailure{accepted.error().what});
      }
      if (!*accepted) return {};
      auto connection = std::make_unique<Connection>(Connection{std::move(**accepted), Buffer{}, Seat(channel)});
      connection->trusted = limits.every_client_trusted;
      make_room(add_accepted(std::move(connection)));
    }
    return {};
  }

  // Past the cap, the connection that costs least to end makes room for the
  // one just accepted. A new one that brought a whole request ends only what
  // costs less than a new connection: it takes a seat of the margin rather
  // than end a client that connected and is about to write, or one that
  // showed its key. A new one that sent nothing is a candidate itself, so it
  // ends at most a new one, itself included. While the server is over its
  // cap, whatever costs less than a new connection goes as well.
  void make_room(bool brought_request) {
    bool room_made = false;
    while (held() > cap) {
      const Standing dearest = !brought_request && !room_made ? Standing::Fresh : Standing::Pipelined;
      if (!evict_one(Clock::now(), dearest)) return;
      room_made = true;
    }
  }

  // One pass hands out what one poll brought, then the requests pipelined
  // behind answers given in the pass before; only then is everything polled
  // again. Requests parsed from buffered bytes never skip that poll, so a
  // client with many of them waits its turn like everyone else.
  std::expected<std::unique_ptr<ServerRequest>, ServerFailure> receive(std::chrono::milliseconds wait) {
    channel->receiver.store(std::this_thread::get_id());
    const auto until = Clock::now() + wait;
    std::vector<platform::PollEntry> entries;
    for (;;) {
      take_returned();
      for (auto* tier : {&ready_trusted, &ready}) {
        if (tier->empty()) continue;
        auto request = std::move(tier->front());
        tier->pop_front();
        return request;
      }
      auto now = Clock::now();
      expire(now);
      // Pipelined requests in hand are not kept for later: the poll before
      // them does not wait.
      if (now >= until && next_pass.empty()) return nullptr;

      auto next = next_pass.empty() ? until : now;
      for (const Waiting& w : waiting) next = std::min(next, w.deadline);
      for (const Closing& c : closing) next = std::min(next, c.deadline);
      const bool paused = now < accept_paused_until;
      if (paused) next = std::min(next, accept_paused_until);
      const bool accepting = !paused && seat_within_reach(now);

      // The notifier and the listener, then `waiting`, then `closing`.
      entries.clear();
      entries.push_back({channel->notifier.handle()});
      entries.push_back({accepting ? listener.handle() : -1});
      for (const Waiting& w : waiting) entries.push_back({w.connection->socket.handle(), w.flushing});
      for (const Closing& c : closing) entries.push_back({c.connection->socket.handle()});
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      auto polled = platform::poll_handles(entries, std::max(timeout, std::chrono::milliseconds(0)));
      if (!polled) {
        if (platform::is_transient_socket_error(polled.error().error_number)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return std::unexpected(ServerFailure{polled.error().what});
      }
      if (*polled > 0) {
        if (auto taken = take_polled(entries); !taken) return std::unexpected(taken.error());
      }
      for (Pipelined& p : next_pass) hand_out(std::move(p.request));
      next_pass.clear();
    }
  }

  // What a poll found: bytes on waiting connections, drained ones, new
  // connections. Whole heads join `ready`.
  std::expected<void, ServerFailure> take_polled(const std::vector<platform::PollEntry>& entries) {
    if (entries[0].ready) channel->notifier.drain();

    // What the poll found is noted on each connection first, as accepting
    // changes the lists.
    std::size_t entry = 2;
    for (Waiting& w : waiting) {
      w.polled = entries[entry].ready;
      w.poll_failed = entries[entry++].failed;
    }
    for (Closing& c : closing) c.polled = entries[entry++].ready;

    // What polled connections sent is read, except on kept-alive ones
    // waiting for their next request: new connections are taken before
    // those are read, so that one of them, its next request unread, can
    // still make room (its client reads every answer given, then an end of
    // stream). At the bound, clients that keep asking on their connections
    // then do not leave newcomers waiting. The others are read first: a new
    // connection's first bytes or the rest of a head under way show it to
    // be more than it would look unread.
    std::vector<Waiting> moved_on;
    const auto read_polled = [&](bool kept_alive_ones) {
      std::vector<Waiting> still;
      still.reserve(waiting.size());
      for (Waiting& w : waiting) {
        const bool awaits_next = w.kept_alive && !w.started && !w.flushing;
        if (!w.polled || awaits_next != kept_alive_ones) {
          still.push_back(std::move(w));
        } else if (w.flushing) {
          if (!w.poll_failed && w.connection->socket.has_unsent_output()) {
            still.push_back(std::move(w));
            continue;
          }
          w.flushing = false;
          w.connection->socket.set_writable_only_when_sent(false);
          moved_on.push_back(std::move(w));
        } else if (!read_available(w)) {
          w.connection->socket.abort();
        } else {
          moved_on.push_back(std::move(w));
        }
      }
      waiting = std::move(still);
    };
    read_polled(false);
    // Those accepted now were read as they came in, not polled.
    if (entries[1].ready) {
      if (auto accepted = accept_all(); !accepted) return accepted;
    }
    read_polled(true);
    std::vector<Closing> still_closing;
    still_closing.reserve(closing.size());
    for (Closing& c : closing) {
      if (!c.polled || drain_available(c)) still_closing.push_back(std::move(c));
    }
    closing = std::move(still_closing);
    for (Waiting& w : moved_on) advance(std::move(w), Turn::ThisPass);
    return {};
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
    const std::size_t cap = size_connection_cap(limits, platform::open_descriptor_limit());
    return std::make_unique<HttpServer>(
        std::make_unique<Impl>(std::move(*listener), limits, cap, std::move(channel)));
  } catch (...) {
    return std::unexpected(ServerBindError::Failed);
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->listener.port(); }

std::size_t HttpServer::connection_cap() const { return impl_->cap; }

std::size_t HttpServer::connection_bound() const { return impl_->bound; }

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
