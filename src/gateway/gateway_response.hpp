// Every answer the gateway writes, built directly as the server's
// net::ServerResponse: upstream answers passed through within a body budget,
// answers the gateway made in memory, GatewayError answers and route errors.
// The transport writes them as they are (a failure of the body reader
// mid-way ends the answer abnormally). Each response owns its body reader and,
// for a relayed answer, through it the upstream connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "gateway/gateway_error.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace tolmak::gateway {

// The Content-Type header of a relayed answer from the content type the
// gateway understood: "text/event-stream; charset=utf-8" when it begins with
// exactly "text/event-stream" (case-sensitive), else
// "application/json; charset=utf-8". Its own parameters are never passed on.
std::string_view relay_content_type_header(std::string_view content_type);

// The content type understood from the value of an upstream answer's first
// Content-Type header: absent -> "application/json"; only visible ASCII and
// tabs -> the value unchanged (empty included); anything else ->
// "application/json".
std::string relay_content_type(std::optional<std::string_view> header_value);

// A Content-Length value counts only if it is an optional "+" and decimal
// digits fitting 64 bits, nothing else; a value that does not count is
// treated as absent.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> header_value);

// Value of the first header named `name` (ASCII case-insensitive).
std::optional<std::string_view> first_header(const net::StreamingResponse& answer, std::string_view name);

// Passes an upstream answer through: its status, the Content-Type header of
// the type understood from it, and its body behind a LimitedUpstreamBody of
// 32 MiB when streaming, else 8 MiB. A declared Content-Length within that
// limit is declared to the client; one above it refuses the answer before its
// body is read (UpstreamResponseTooLarge).
std::expected<net::ServerResponse, GatewayError> relay_upstream_response(net::StreamingResponse answer,
                                                                         bool streaming);

// A JSON body the gateway made, taken over without copying; declares its
// length (0 included).
net::ServerResponse buffered_json_response(std::uint16_t status, std::string body);

// Status 200 and the value as compact JSON with sorted keys, length declared.
net::ServerResponse json_response(const json::Value& value);

// An error answer: the JSON error body, without a declared length (the
// server frames it).
net::ServerResponse error_body_response(std::uint16_t status, std::string body);

// The error answer of a kind in the request's face; no declared length.
net::ServerResponse gateway_error_response(GatewayError error, Face face);

// Either outcome of a route: the response as it is, or the error answer.
net::ServerResponse gateway_result_response(std::expected<net::ServerResponse, GatewayError> result, Face face);

// A route error (404 "not_found", 503 "gateway_busy"); no declared length.
net::ServerResponse route_error_response(std::uint16_t status, std::string_view code, Face face);

}  // namespace tolmak::gateway
