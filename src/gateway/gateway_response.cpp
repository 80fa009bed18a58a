#include "gateway/gateway_response.hpp"

#include "gateway/bytes_reader.hpp"

namespace tolmak::gateway {
namespace {

GatewayHttpResponse json_error_response(std::uint16_t status, std::string body) {
  return GatewayHttpResponse{status, std::string(kJsonContentType), std::make_unique<BytesReader>(std::move(body)),
                             std::nullopt};
}

}  // namespace

std::string_view relay_content_type_header(std::string_view content_type) {
  return content_type.starts_with("text/event-stream") ? kEventStreamContentType : kJsonContentType;
}

GatewayHttpResponse send_relay_response(RelayResponse relay) {
  return GatewayHttpResponse{relay.status, std::string(relay_content_type_header(relay.content_type)),
                             std::move(relay.body), relay.content_length};
}

GatewayHttpResponse gateway_error_response(GatewayError error, bool anthropic) {
  return json_error_response(gateway_error_status(error), gateway_error_body(error, anthropic));
}

GatewayHttpResponse gateway_result_response(std::expected<RelayResponse, GatewayError> result, bool anthropic) {
  if (result) return send_relay_response(std::move(*result));
  return gateway_error_response(result.error(), anthropic);
}

GatewayHttpResponse route_error_response(std::uint16_t status, std::string_view code, bool anthropic) {
  return json_error_response(status, route_error_body(code, anthropic));
}

BufferedAnswer json_relay_response(const json::Value& value) {
  // dump_compact cannot fail, so the "{}" fall-back never applies.
  return BufferedAnswer{200, "application/json", json::dump_compact(value)};
}

RelayResponse relay_response_from_answer(BufferedAnswer answer) {
  return relay_response_from_bytes(answer.status, answer.content_type, std::move(answer.body));
}

}  // namespace tolmak::gateway
