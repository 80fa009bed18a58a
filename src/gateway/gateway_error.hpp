// Failure kinds of the gateway and the JSON error bodies that answer them.
// Every error body is built as a JSON value and written compactly with sorted
// keys; no body ever carries a detail of the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolmak::gateway {

// Kinds 0-7 are failures of starting a gateway, 8-12 failures of answering a
// request. A value outside 0-12 is answered like a start kind (500).
enum class GatewayError : std::uint8_t {
  PortZero = 0,
  ReservedPort = 1,
  PortEqualsUpstream = 2,
  UpstreamPortNotAllowed = 3,
  InvalidModelId = 4,
  AddressInUse = 5,
  ListenerSetupFailed = 6,
  ListenerSpawnFailed = 7,
  RequestTooLarge = 8,
  InvalidRequest = 9,
  UpstreamUnavailable = 10,
  UpstreamResponseTooLarge = 11,
  InvalidUpstreamResponse = 12,
};

inline constexpr std::string_view kGatewayErrorMessage = "The local gateway could not complete this request.";
inline constexpr std::string_view kRouteErrorMessage = "The requested route is unavailable.";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kEventStreamContentType = "text/event-stream; charset=utf-8";

// HTTP status of a kind: 8, 9 -> 400; 10 -> 503; 11, 12 -> 502; any other -> 500.
std::uint16_t gateway_error_status(GatewayError error);
// OpenAI-shape code of a kind ("request_too_large", ...); "gateway_error" for any other.
std::string_view gateway_error_code(GatewayError error);

// The two error body shapes, compact JSON with sorted keys:
//   OpenAI:    {"error":{"code":C,"message":M,"type":T}}
//   Anthropic: {"error":{"message":M,"type":T},"type":"error"}  (no code)
std::string shaped_error_body(bool anthropic, std::string_view code, std::string_view message,
                              std::string_view type);

// Body of a GatewayError answer: type "gateway_error" (OpenAI) or "api_error" (Anthropic).
std::string gateway_error_body(GatewayError error, bool anthropic);

// Body of a route error (404 "not_found", 503 "gateway_busy"): type "invalid_request_error".
std::string route_error_body(std::string_view code, bool anthropic);

}  // namespace tolmak::gateway
