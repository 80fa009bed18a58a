// The HTTP answers the gateway writes: relayed answers with their Content-Type
// rule, GatewayError answers and route errors. These build the response; the
// transport writes it (and ignores a failure to write, including a failure of
// the body reader mid-way, by aborting the connection).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"
#include "common/json.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/relay_response.hpp"

namespace tolmak::gateway {

// One answer to write: status, the single Content-Type header the gateway
// sets, the body pulled while it is sent, and the declared length if any
// (absent: the HTTP server frames the body itself). Owns its body reader.
struct GatewayHttpResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::unique_ptr<ByteReader> body;
  std::optional<std::uint64_t> content_length;
};

// "text/event-stream; charset=utf-8" when `content_type` begins with exactly
// "text/event-stream" (case-sensitive), else "application/json; charset=utf-8".
std::string_view relay_content_type_header(std::string_view content_type);

// Consumes the relay: its status, body and declared length, with the header above.
GatewayHttpResponse send_relay_response(RelayResponse relay);

// The error answer of a kind, in the Anthropic shape when `anthropic`
// (only for POST "/v1/messages"); no declared length.
GatewayHttpResponse gateway_error_response(GatewayError error, bool anthropic);

// What respond_gateway_result writes for either outcome.
GatewayHttpResponse gateway_result_response(std::expected<RelayResponse, GatewayError> result, bool anthropic);

// What respond_route_error writes (404 "not_found", 503 "gateway_busy").
GatewayHttpResponse route_error_response(std::uint16_t status, std::string_view code, bool anthropic);

// A buffered answer made by the gateway itself.
struct BufferedAnswer {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
};

// Status 200, "application/json", the value as compact JSON with sorted keys.
BufferedAnswer json_relay_response(const json::Value& value);

// Turns a buffered answer into a RelayResponse declaring its length.
RelayResponse relay_response_from_answer(BufferedAnswer answer);

}  // namespace tolmak::gateway
