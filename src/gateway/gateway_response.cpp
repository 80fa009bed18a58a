/*
 * Builds every net::ServerResponse the gateway writes. An upstream answer is checked against a
 * byte limit chosen by whether it streams, then its body is wrapped in a LimitedUpstreamBody that
 * enforces the same limit while the body is read. Bodies made in memory declare their length,
 * while error answers leave framing to the server. gateway_result_response turns either outcome of
 * a route into one response.
 */
#include "gateway/gateway_response.hpp"

#include <algorithm>
#include <memory>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "gateway/body_reading.hpp"
#include "gateway/limited_upstream_body.hpp"

namespace tolmak::gateway {
namespace {

// Passes only tab and bytes 0x20 through 0x7E, so CR, LF, other control bytes and any byte of 0x80
// or more fail, while an empty string passes.
bool visible_ascii_or_tab(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

// Example: "text/event-stream;charset=x" gets the event-stream header, but "Text/Event-Stream"
// gets the JSON one.
std::string_view relay_content_type_header(std::string_view content_type) {
  return content_type.starts_with("text/event-stream") ? kEventStreamContentType : kJsonContentType;
}

std::string relay_content_type(std::optional<std::string_view> header_value) {
  if (!header_value) return "application/json";
  if (visible_ascii_or_tab(*header_value)) return std::string(*header_value);
  return "application/json";
}

// A value with any byte outside visible ASCII or tab counts as absent before
// parse_unsigned_decimal sees it.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> header_value) {
  if (!header_value || !visible_ascii_or_tab(*header_value)) return std::nullopt;
  return text::parse_unsigned_decimal(*header_value);
}

// When a header is repeated, only the first one's value is used.
std::optional<std::string_view> first_header(const net::StreamingResponse& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::expected<net::ServerResponse, GatewayError> relay_upstream_response(net::StreamingResponse answer,
                                                                         bool streaming) {
  // Example: a declared length of 10,000,000 passes the streaming limit of 33,554,432 but is
  // refused against the ordinary 8,388,608.
  const std::uint64_t limit = streaming ? kUpstreamStreamLimit : kUpstreamBodyLimit;
  const std::optional<std::uint64_t> declared = parse_content_length(first_header(answer, "Content-Length"));
  // Refused before a byte of the body is read; the answer (and its connection) is released here.
  if (declared && *declared > limit) return std::unexpected(GatewayError::UpstreamResponseTooLarge);
  net::ServerResponse response;
  response.status = static_cast<std::uint16_t>(answer.status);
  // Two steps: the raw value is first cleaned (a bad one becomes "application/json"), then reduced
  // to one of the two fixed header values.
  response.content_type =
      std::string(relay_content_type_header(relay_content_type(first_header(answer, "Content-Type"))));
  response.content_length = declared;
  // A missing body becomes an empty reader, because LimitedUpstreamBody::read calls its inner
  // reader without a null check.
  std::unique_ptr<ByteReader> inner = answer.body ? std::move(answer.body) : std::make_unique<BytesReader>(std::string());
  response.body = std::make_unique<LimitedUpstreamBody>(std::move(inner), limit);
  return response;
}

net::ServerResponse buffered_json_response(std::uint16_t status, std::string body) {
  net::ServerResponse response;
  response.status = status;
  response.content_type = std::string(kJsonContentType);
  // The length is taken before the body is moved into the reader.
  response.content_length = body.size();
  response.body = std::make_unique<BytesReader>(std::move(body));
  return response;
}

net::ServerResponse json_response(const json::Value& value) {
  // dump_compact cannot fail, so the "{}" fall-back never applies.
  return buffered_json_response(200, json::dump_compact(value));
}

net::ServerResponse error_body_response(std::uint16_t status, std::string body) {
  net::ServerResponse response = buffered_json_response(status, std::move(body));
  response.content_length.reset();  // the server frames it
  return response;
}

net::ServerResponse gateway_error_response(GatewayError error, Face face) {
  return error_body_response(gateway_error_status(error), gateway_error_body(error, face));
}

net::ServerResponse gateway_result_response(std::expected<net::ServerResponse, GatewayError> result, Face face) {
  if (result) return std::move(*result);
  return gateway_error_response(result.error(), face);
}

net::ServerResponse route_error_response(std::uint16_t status, std::string_view code, Face face) {
  return error_body_response(status, route_error_body(code, face));
}

}  // namespace tolmak::gateway
