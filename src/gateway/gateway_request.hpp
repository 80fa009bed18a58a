// What a worker does with one request: the host check, authentication on a
// protected gateway, routing of the four served endpoints, the body, the
// upstream call and the answer. Runs to completion on the calling thread and
// answers every request exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/json.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/gateway_response.hpp"
#include "net/http_server.hpp"

namespace tolmak::gateway {

inline constexpr std::size_t kMaxRequestBodyBytes = 2'097'152;

// Answers the request (a failure to write is ignored). A request whose key
// is accepted marks its connection trusted for the rest of its life. A
// request whose handling throws is answered as an Internal failure when
// nothing was written yet; otherwise its connection is aborted.
void handle_gateway_request(net::ServerRequest& request, const GatewayConfig& config);

// The request target up to its first "?".
std::string_view request_path(std::string_view target);

// The face of every answer to a request for `path` that is not a 404: the
// Anthropic shape exactly for "/v1/messages", whatever the method.
Face request_face(std::string_view path);

// Exactly one Host header naming 127.0.0.1, localhost or [::1] with `port`.
// Anything else is refused before authentication: a page of another site
// that resolves its own name to 127.0.0.1 must not reach the gateway.
bool host_header_allowed(std::span<const net::HeaderField> headers, std::uint16_t port);

// The body as one JSON value: at most 2,097,152 bytes (RequestTooLarge
// beyond), a read failure or anything but exactly one JSON value InvalidRequest.
std::expected<json::Value, GatewayError> read_gateway_request_json(net::ServerRequest& request);

}  // namespace tolmak::gateway
