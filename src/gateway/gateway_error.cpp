/*
 * Maps each GatewayError to its HTTP status and code, and builds every error body through one
 * builder that picks the OpenAI or Anthropic shape. The gateway error body and the route error
 * body differ only in the code, message and type they pass to it.
 */
#include "gateway/gateway_error.hpp"

#include "common/json.hpp"

namespace tolmak::gateway {

std::uint16_t gateway_error_status(GatewayError error) {
  switch (error) {
    case GatewayError::RequestTooLarge:
    case GatewayError::InvalidRequest: return 400;
    case GatewayError::UpstreamUnavailable: return 503;
    case GatewayError::UpstreamResponseTooLarge:
    case GatewayError::InvalidUpstreamResponse: return 502;
    case GatewayError::Internal:
    case GatewayError::ClientGone: return 500;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return 500;  // not a kind: answered as an internal failure
}

std::string_view gateway_error_code(GatewayError error) {
  switch (error) {
    case GatewayError::RequestTooLarge: return "request_too_large";
    case GatewayError::InvalidRequest: return "invalid_request";
    case GatewayError::UpstreamUnavailable: return "upstream_unavailable";
    case GatewayError::UpstreamResponseTooLarge: return "upstream_response_too_large";
    case GatewayError::InvalidUpstreamResponse: return "invalid_upstream_response";
    case GatewayError::Internal:
    case GatewayError::ClientGone: return "gateway_error";
  }
  return "gateway_error";
}

// For the Anthropic face the code argument goes unused; "error" sits as the top-level type beside
// the error object.
std::string shaped_error_body(Face face, std::string_view code, std::string_view message, std::string_view type) {
  json::Value error = json::Value::object();
  error["message"] = std::string(message);
  error["type"] = std::string(type);
  json::Value body = json::Value::object();
  if (face == Face::anthropic) {
    body["error"] = std::move(error);
    body["type"] = "error";
  } else {
    error["code"] = std::string(code);
    body["error"] = std::move(error);
  }
  // dump_compact never fails (invalid UTF-8 is replaced), so the "{}"
  // fall-back for an unwritable value is never needed here.
  return json::dump_compact(body);
}

std::string gateway_error_body(GatewayError error, Face face) {
  // The code is derived from the kind, while the message is always the same fixed sentence, so no
  // failure detail reaches the client.
  return shaped_error_body(face, gateway_error_code(error), kGatewayErrorMessage,
                           face == Face::anthropic ? "api_error" : "gateway_error");
}

// The code passes straight through from the caller, such as "not_found" or "gateway_busy".
std::string route_error_body(std::string_view code, Face face) {
  return shaped_error_body(face, code, kRouteErrorMessage, "invalid_request_error");
}

}  // namespace tolmak::gateway
