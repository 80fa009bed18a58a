// RelayResponse: an answer ready to be sent, either passed through from the
// local runtime (within a body budget) or built by the gateway in memory.
// Owned by the worker handling the request and moved into the response
// writer, which consumes it; releasing it releases its body reader and, for a
// relayed answer, the upstream connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http_client.hpp"

namespace tolmak::gateway {

struct RelayResponse {
  std::uint16_t status = 200;
  std::string content_type;                     // as understood; only its "text/event-stream" prefix matters
  std::unique_ptr<ByteReader> body;             // read once, to its end or its first error
  std::optional<std::uint64_t> content_length;  // declared to the client when known
};

// Buffered body, taken over without copying; declares its length (0 included).
RelayResponse relay_response_from_bytes(std::uint16_t status, std::string_view content_type, std::string body);

// Passes an upstream answer through: its status, its content type (see
// relay_content_type) and its body behind a LimitedUpstreamBody of 32 MiB when
// streaming, else 8 MiB. A declared Content-Length above that limit refuses the
// answer before its body is read (UpstreamResponseTooLarge).
std::expected<RelayResponse, GatewayError> relay_upstream_response(net::StreamingResponse answer, bool streaming);

// Content type of a relayed answer from the value of its first Content-Type
// header: absent -> "application/json"; only visible ASCII and tabs -> the
// value unchanged (empty included); anything else -> "application/json".
std::string relay_content_type(std::optional<std::string_view> header_value);

// A Content-Length value counts only if it is an optional "+" and decimal
// digits fitting 64 bits, nothing else; a value that does not count is
// treated as absent.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> header_value);

// Value of the first header named `name` (ASCII case-insensitive).
std::optional<std::string_view> first_header(const net::StreamingResponse& answer, std::string_view name);

}  // namespace tolmak::gateway
