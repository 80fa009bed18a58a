// HTTP/1.1 client for loopback exchanges, on Boost.Beast over our own
// non-blocking socket. One deadline covers connect, head and body; redirects
// are answers (never followed); no proxy; a fresh connection per request
// (`Connection: close`); TCP_NODELAY. Every status is an answer, not an error.
// Calls are independent and may run on any thread at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_reader.hpp"
#include "platform/tcp_connection.hpp"

namespace tolmak::net {

struct HttpRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";   // an IPv4 literal; names are never resolved
  std::uint16_t port = 0;
  std::string target = "/";         // origin-form path and query
  // Sent as given, in order. Host, Content-Length, Transfer-Encoding and
  // Connection are the client's own and refused here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // sent with Content-Length when non-empty or method is POST
};

enum class HttpErrorKind {
  Connect,       // nothing was sent: refused, unreachable, bad address, or a request that cannot be written as given
  Timeout,       // the deadline passed
  Abandoned,     // the watched connection's peer hung up (open_exchange only)
  Protocol,      // malformed response
  BodyTooLarge,  // the body passed the caller's cap
  Io,            // other socket errors, a connection closed before or during the answer
};

struct HttpError {
  HttpErrorKind kind;
  std::string detail;  // for logs and tests, never shown to users
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;

  // First header with this name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ExchangeOptions {
  std::chrono::milliseconds timeout{5000};  // the whole exchange
  // The body must be at most this many bytes (decoded, when chunked): exactly
  // this many pass, one more gives BodyTooLarge. A declared Content-Length
  // above it fails before any body byte is read. Callers whose rule is
  // "shorter than N" pass N - 1.
  std::size_t max_body_bytes = 65536;
};

// The streamed body's read error once the watched connection's peer has hung up.
inline constexpr std::string_view kExchangeAbandoned = "upstream exchange abandoned";

// Sends `request` and reads the whole answer.
std::expected<HttpResponse, HttpError> exchange(const HttpRequest& request, const ExchangeOptions& options);

// Streaming form: returns once the head is read; the body is pulled through
// `body` (de-chunked) within the same deadline. The body reader owns the
// connection; it applies no size cap of its own (callers stack a limit). Its
// errors are fixed English texts: "upstream read timed out", "upstream
// connection failed", "upstream response malformed", "upstream exchange
// abandoned"; after an error every later read fails the same way. Once the
// peer of `watch` hangs up, the exchange is given up at once (Abandoned, or
// that read error), so a caller waiting on behalf of a client that left
// stops waiting and the server sees its connection close.
struct StreamingResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::optional<std::uint64_t> content_length;  // as declared, when declared
  std::unique_ptr<ByteReader> body;

  std::optional<std::string> header(std::string_view name) const;
};

std::expected<StreamingResponse, HttpError> open_exchange(const HttpRequest& request,
                                                           std::chrono::milliseconds timeout,
                                                           platform::HangupWatch watch = {});

}  // namespace tolmak::net
