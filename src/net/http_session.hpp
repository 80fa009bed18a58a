// One HTTP exchange on its own connection: sends the request, reads the head,
// then yields the de-chunked body in caller-sized pieces, all within one
// deadline. Owns the connection (closed on destruction); pinned in memory
// because the stream adapter points into it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/deadline.hpp"
#include "net/deadline_stream.hpp"
#include "net/http_client.hpp"
#include "platform/tcp_connection.hpp"

namespace tolmak::net {

class HttpSession {
 public:
  // Every wait ends early once the peer of `watch` hangs up (Abandoned).
  static std::expected<std::unique_ptr<HttpSession>, HttpError> open(const HttpRequest& request,
                                                                     std::chrono::milliseconds timeout,
                                                                     platform::HangupWatch watch = {});

  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  unsigned status() const;
  std::vector<std::pair<std::string, std::string>> headers() const;
  std::optional<std::uint64_t> content_length() const;

  // Up to buffer.size() body bytes; 0 at the end of the body. Once an error
  // is reported, every later call reports it again.
  std::expected<std::size_t, HttpError> read_body(std::span<char> buffer);

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  HttpSession(TcpConnection connection, const Deadline& deadline)
      : connection_(std::move(connection)), deadline_(deadline), stream_(connection_, deadline_) {}

  std::expected<void, HttpError> send(const HttpRequest& request);
  std::expected<void, HttpError> read_head(bool head_request);

  TcpConnection connection_;
  Deadline deadline_;
  DeadlineStream stream_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::optional<HttpError> failed_;  // sticky error of the body
};

}  // namespace tolmak::net
