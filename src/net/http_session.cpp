/*
 * Runs one HTTP/1.1 exchange over a TcpConnection through a DeadlineStream. open validates the
 * request, connects, writes the request and reads the final response head, all against one
 * Deadline built from the timeout. status, headers and content_length then read the parser that
 * read_head left behind. read_body pulls body bytes through read_body_piece with the same buffer
 * and parser. Connect failures and Beast error codes are both turned into HttpErrorKind values.
 */
#include "net/http_session.hpp"

#include <limits>
#include <string_view>

#include <boost/beast/core/span.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/ascii.hpp"
#include "net/http_body_read.hpp"

namespace tolmak::net {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

HttpError error(HttpErrorKind kind, std::string detail) { return HttpError{kind, std::move(detail)}; }

// An empty string is rejected, and so is any byte that fails text::is_token_char, so "GET" passes
// and "GE T" fails.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!text::is_token_char(c)) return false;
  return true;
}

// Refuses anything that would let a field break out of its line, and the
// framing headers this client writes itself.
std::expected<void, HttpError> validate(const HttpRequest& request) {
  const auto refuse = [](std::string what) { return std::unexpected(error(HttpErrorKind::Connect, std::move(what))); };
  if (!is_token(request.method)) return refuse("invalid request method");
  if (request.target.empty() || request.target.front() != '/') return refuse("request target must start with '/'");
  for (unsigned char c : request.target)
    if (c <= 0x20 || c >= 0x7F) return refuse("invalid byte in request target");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return refuse("invalid request header name");
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return refuse("invalid byte in request header value");
    // The comparison ignores ASCII case, so "Content-Length" and "HOST" are refused as well.
    for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection"})
      if (text::equals_ignoring_ascii_case(name, own)) return refuse("request header is set by the client: " + name);
  }
  return {};
}

HttpErrorKind kind_of(const error_code& ec) {
  switch (sort_read_failure(ec)) {
    case ReadFailure::TimedOut: return HttpErrorKind::Timeout;
    case ReadFailure::Malformed: return HttpErrorKind::Protocol;
    case ReadFailure::Abandoned: return HttpErrorKind::Abandoned;
    case ReadFailure::ConnectionFailed: return HttpErrorKind::Io;
  }
  // Reached only if sort_read_failure returns a value outside the four cases above.
  return HttpErrorKind::Io;
}

HttpError from_error_code(const error_code& ec, std::string_view step) {
  // The message reads "<step>: <Beast message>", for example "send request: end of stream".
  return error(kind_of(ec), std::string(step) + ": " + ec.message());
}

}  // namespace

std::expected<std::unique_ptr<HttpSession>, HttpError> HttpSession::open(const HttpRequest& request,
                                                                         std::chrono::milliseconds timeout,
                                                                         platform::HangupWatch watch) {
  // The deadline is created before validation and connect, so connect, send, head and later body
  // reads all draw on the same time budget.
  const Deadline deadline(timeout);
  if (auto valid = validate(request); !valid) return std::unexpected(valid.error());

  auto connection = TcpConnection::connect(request.host, request.port, deadline, watch);
  if (!connection) {
    const auto& failure = connection.error();
    // Refused maps to Connect, Timeout and Abandoned keep their meaning, and every other socket
    // failure becomes Io.
    const HttpErrorKind kind = failure.kind == SocketFailure::Kind::Timeout     ? HttpErrorKind::Timeout
                               : failure.kind == SocketFailure::Kind::Refused   ? HttpErrorKind::Connect
                               : failure.kind == SocketFailure::Kind::Abandoned ? HttpErrorKind::Abandoned
                                                                                : HttpErrorKind::Io;
    return std::unexpected(error(kind, failure.what));
  }

  // The constructor is private, so make_unique cannot reach it. Heap allocation keeps stream_'s
  // references to connection_ and deadline_ valid.
  std::unique_ptr<HttpSession> session(new HttpSession(std::move(*connection), deadline));
  if (auto sent = session->send(request); !sent) return std::unexpected(sent.error());
  if (auto head = session->read_head(request.method == "HEAD"); !head) return std::unexpected(head.error());
  return session;
}

std::expected<void, HttpError> HttpSession::send(const HttpRequest& request) {
  // span_body points at request.body without copying it, which works because the write below
  // finishes before send returns.
  http::request<http::span_body<const char>> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  // The port is always written, for example "localhost:8080".
  message.set(http::field::host, request.host + ":" + std::to_string(request.port));
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.set(http::field::connection, "close");
  // An empty POST still sends "Content-Length: 0", while an empty GET sends no length at all.
  if (!request.body.empty() || request.method == "POST") message.content_length(request.body.size());
  message.body() = boost::beast::span<const char>(request.body.data(), request.body.size());

  error_code ec;
  http::write(stream_, message, ec);
  if (ec) return std::unexpected(from_error_code(ec, "send request"));
  return {};
}

std::expected<void, HttpError> HttpSession::read_head(bool head_request) {
  for (;;) {
    // A new parser is made for each head, because a parser holds exactly one message.
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(64 * 1024);
    // The caller caps the body; the parser must not impose its own limit.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // With skip, the parser expects no body after a HEAD, even when Content-Length is present.
    if (head_request) parser_->skip(true);
    error_code ec;
    http::read_header(stream_, buffer_, *parser_, ec);
    if (ec) return std::unexpected(from_error_code(ec, "read response head"));
    // Interim answers (100 Continue and the like) precede the real one.
    const unsigned status = parser_->get().result_int();
    // 100 and other interim codes loop to read the next head. 101 counts as final and returns, as
    // do 204 and any code outside 100..199.
    if (status < 100 || status >= 200 || status == 101) return {};
  }
}

// This is valid only after a successful read_head, which open guarantees for every session it
// returns.
unsigned HttpSession::status() const { return parser_->get().result_int(); }

std::vector<std::pair<std::string, std::string>> HttpSession::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Names keep their received case, and repeated fields stay separate and in order.
  for (const auto& field : parser_->get()) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::optional<std::uint64_t> HttpSession::content_length() const {
  const auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::expected<std::size_t, HttpError> HttpSession::read_body(std::span<char> buffer) {
  if (failed_) return std::unexpected(*failed_);
  // An empty buffer returns 0 without reading, which the caller cannot tell apart from the end of
  // the body.
  if (buffer.empty()) return 0;
  const BodyPiece piece = read_body_piece(stream_, buffer_, *parser_, buffer);
  if (piece.error) {
    failed_ = from_error_code(piece.error, "read response body");
    // Bytes read before the error are returned now, and the stored error comes on the next call.
    if (piece.filled == 0) return std::unexpected(*failed_);
  }
  return piece.filled;
}

}  // namespace tolmak::net
