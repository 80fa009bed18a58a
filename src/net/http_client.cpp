/*
 * Implements both client calls on top of HttpSession. exchange opens a session, refuses a declared
 * Content-Length above the caller's cap, then pulls the body in 16 KiB pieces into one string.
 * open_exchange returns once the head is read and moves the session into a ByteReader that yields
 * the rest on demand. Both public entry points turn any exception into an Io error, so callers see
 * only expected results.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

#include "common/ascii.hpp"
#include "net/http_session.hpp"

namespace tolmak::net {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A linear scan in received order, so the first of repeated fields wins; case is ignored only for
// ASCII letters.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (text::equals_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

HttpError unexpected_failure(const char* what) { return HttpError{HttpErrorKind::Io, what}; }

// Gives the fixed texts the streamed body promises; kinds without a text of their own (Connect,
// BodyTooLarge, Io) all read as a failed connection.
const char* read_error_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout: return "upstream read timed out";
    case HttpErrorKind::Protocol: return "upstream response malformed";
    case HttpErrorKind::Abandoned: return kExchangeAbandoned.data();
    default: return "upstream connection failed";
  }
}

// The body of a streamed answer; owns the session and with it the connection.
class SessionBodyReader final : public ByteReader {
 public:
  explicit SessionBodyReader(std::unique_ptr<HttpSession> session) : session_(std::move(session)) {}

  // An exception from the session must not cross the ByteReader interface, so it becomes the same
  // connection-failure text.
  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    try {
      auto n = session_->read_body(buffer);
      if (!n) return std::unexpected(ReadError{read_error_text(n.error().kind)});
      return *n;
    } catch (...) {
      return std::unexpected(ReadError{"upstream connection failed"});
    }
  }

 private:
  std::unique_ptr<HttpSession> session_;
};

std::expected<HttpResponse, HttpError> exchange_impl(const HttpRequest& request, const ExchangeOptions& options) {
  auto session = HttpSession::open(request, options.timeout);
  if (!session) return std::unexpected(session.error());
  HttpSession& s = **session;

  // The declared length is checked before any body byte is read, so an oversized answer costs no
  // reads.
  const std::uint64_t cap = options.max_body_bytes;
  const auto declared = s.content_length();
  if (declared && *declared > cap) {
    return std::unexpected(HttpError{HttpErrorKind::BodyTooLarge, "declared Content-Length " +
                                                                      std::to_string(*declared) + " exceeds " +
                                                                      std::to_string(cap)});
  }

  HttpResponse response;
  response.status = s.status();
  response.headers = s.headers();
  // Reserving the declared size is bounded, since it passed the cap check just above.
  if (declared) response.body.reserve(static_cast<std::size_t>(*declared));

  std::array<char, 16 * 1024> piece;
  for (;;) {
    // Never take more than one byte past the cap: that byte proves the body too long.
    const std::uint64_t room = cap - response.body.size();
    // Example: cap 20000, 16384 bytes held, so room is 3616 and want is 3617; a read of 3617
    // exceeds room and fails. With room at or above 16384 a full piece can never exceed it, so
    // body size never passes cap and the subtraction above cannot wrap.
    const std::size_t want = room >= piece.size() ? piece.size() : static_cast<std::size_t>(room) + 1;
    auto n = s.read_body(std::span(piece.data(), want));
    if (!n) return std::unexpected(n.error());
    // A zero-byte read is the body's end, whether framed by length, chunks or close.
    if (*n == 0) break;
    if (*n > room) {
      return std::unexpected(HttpError{HttpErrorKind::BodyTooLarge, "body exceeds " + std::to_string(cap) + " bytes"});
    }
    response.body.append(piece.data(), *n);
  }
  return response;
}

std::expected<StreamingResponse, HttpError> open_exchange_impl(const HttpRequest& request,
                                                               std::chrono::milliseconds timeout,
                                                               platform::HangupWatch watch) {
  auto session = HttpSession::open(request, timeout, watch);
  if (!session) return std::unexpected(session.error());
  StreamingResponse response;
  response.status = (*session)->status();
  response.headers = (*session)->headers();
  response.content_length = (*session)->content_length();
  // The reader now owns the session and its connection; the body stays readable only while
  // response.body lives.
  response.body = std::make_unique<SessionBodyReader>(std::move(*session));
  return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> StreamingResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

std::expected<HttpResponse, HttpError> exchange(const HttpRequest& request, const ExchangeOptions& options) {
  try {
    return exchange_impl(request, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(unexpected_failure("out of memory"));
  } catch (...) {
    return std::unexpected(unexpected_failure("unexpected failure in the HTTP client"));
  }
}

std::expected<StreamingResponse, HttpError> open_exchange(const HttpRequest& request,
                                                           std::chrono::milliseconds timeout,
                                                           platform::HangupWatch watch) {
  try {
    return open_exchange_impl(request, timeout, watch);
  } catch (const std::bad_alloc&) {
    return std::unexpected(unexpected_failure("out of memory"));
  } catch (...) {
    return std::unexpected(unexpected_failure("unexpected failure in the HTTP client"));
  }
}

}  // namespace tolmak::net
