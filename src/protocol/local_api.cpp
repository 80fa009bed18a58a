#include "protocol/local_api.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "net/http_client.hpp"

namespace tolmak::protocol {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";

net::HttpRequest request_for(const AcceptanceRunConfig& config, std::string_view method, LocalApiEndpoint endpoint) {
  net::HttpRequest request;
  request.method = std::string(method);
  request.host = std::string(kLoopbackHost);
  // Only the port comes from the config; the host is always loopback.
  request.port = config.port;
  request.target = std::string(endpoint_path(endpoint));
  return request;
}

// Up to the answer's head every failure is RequestFailed; from then on the
// body read decides.
LocalApiOutcome send(const AcceptanceRunConfig& config, const net::HttpRequest& request) {
  auto answer = net::open_exchange(request, config.timeout);
  if (!answer) return std::unexpected(LocalApiRequestError::RequestFailed);
  // The status line holds three digits, so the status always fits.
  return read_local_api_body(static_cast<std::uint16_t>(answer->status), *answer->body, answer->content_length);
}

}  // namespace

std::string_view endpoint_path(LocalApiEndpoint endpoint) {
  switch (endpoint) {
    case LocalApiEndpoint::Health: return "/health";
    case LocalApiEndpoint::Models: return "/v1/models";
    case LocalApiEndpoint::ChatCompletions: return "/v1/chat/completions";
  }
  return "/health";
}

LocalApiOutcome get_local_api_endpoint(const AcceptanceRunConfig& config, LocalApiEndpoint endpoint) {
  try {
    return send(config, request_for(config, "GET", endpoint));
  } catch (...) {
    return std::unexpected(LocalApiRequestError::RequestFailed);
  }
}

LocalApiOutcome post_local_chat_completions(const AcceptanceRunConfig& config, const json::Value& body) {
  try {
    net::HttpRequest request = request_for(config, "POST", LocalApiEndpoint::ChatCompletions);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body.reserve(128);
    json::append_compact(request.body, body);
    return send(config, request);
  } catch (...) {
    return std::unexpected(LocalApiRequestError::RequestFailed);
  }
}

std::expected<LocalApiResponse, LocalApiRequestError> read_local_api_body(std::uint16_t status, ByteReader& body,
                                                                          std::optional<std::uint64_t> declared_length) {
  constexpr auto unreadable = LocalApiRequestError::ResponseUnreadable;
  // A declared length at or above the limit fails before any byte is read, so no oversized
  // reservation is made.
  if (declared_length && *declared_length >= kLocalApiBodyLimit) return std::unexpected(unreadable);
  try {
    LocalApiResponse response;
    response.status = status;
    // The declared length only sizes the reservation; reading still stops at the end of the stream
    // or at the limit.
    if (declared_length) response.body.reserve(static_cast<std::size_t>(*declared_length));
    std::array<char, 16 * 1024> piece;
    for (;;) {
      // Never ask for more than the limit: reaching it exactly already fails.
      const std::size_t room = kLocalApiBodyLimit - response.body.size();
      // room stays above zero, since the loop fails as soon as the size reaches the limit; with 10
      // bytes of room only 10 are asked for, not 16 KiB.
      auto n = body.read(std::span(piece.data(), std::min(piece.size(), room)));
      if (!n) return std::unexpected(unreadable);
      // A read of zero bytes marks the end of the body.
      if (*n == 0) break;
      response.body.append(piece.data(), *n);
      if (response.body.size() >= kLocalApiBodyLimit) return std::unexpected(unreadable);
    }
    // UTF-8 is checked once on the whole body, so a character split across two pieces is not
    // misjudged.
    if (!text::is_valid_utf8(response.body)) return std::unexpected(unreadable);
    return response;
  } catch (...) {
    return std::unexpected(unreadable);
  }
}

}  // namespace tolmak::protocol
