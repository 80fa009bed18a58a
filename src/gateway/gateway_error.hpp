// Failure kinds of the gateway and the JSON error bodies that answer them.
// Every error body is built as a JSON value and written compactly with sorted
// keys; no body ever carries a detail of the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolmak::gateway {

// Why a gateway could not be started. Never answered to a client: the start
// commands turn each kind into a text of their own.
enum class GatewayStartError : std::uint8_t {
  PortZero,                // the gateway port or the upstream port is 0
  ReservedPort,            // either port is the refused port 18080
  PortEqualsUpstream,
  UpstreamPortNotAllowed,  // another upstream port than 18081 without leave
  InvalidModelId,
  AddressInUse,
  ListenerSetupFailed,     // any other failure to bind or set up the server
  ListenerSpawnFailed,     // the listener thread could not be started
};

// Why a request could not be answered as asked.
enum class GatewayError : std::uint8_t {
  RequestTooLarge,           // a request body over 2 MiB
  InvalidRequest,            // unreadable, not one JSON value, or refused by validation or translation
  UpstreamUnavailable,       // the local runtime failed before the head of its answer
  UpstreamResponseTooLarge,  // the runtime's answer exceeds the gateway's budget for it
  InvalidUpstreamResponse,   // not UTF-8, not JSON, or not translatable
  Internal,                  // the handling of the request itself failed (it threw)
  // The client left while its request waited on the local runtime: nothing
  // is answered, both connections just close.
  ClientGone,
};

// Which of the two error body shapes a request is answered in.
enum class Face : std::uint8_t {
  openai,     // the default
  anthropic,  // the Messages endpoint: no code in error bodies
};

inline constexpr std::string_view kGatewayErrorMessage = "The local gateway could not complete this request.";
inline constexpr std::string_view kRouteErrorMessage = "The requested route is unavailable.";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kEventStreamContentType = "text/event-stream; charset=utf-8";

// HTTP status of a kind: RequestTooLarge and InvalidRequest 400,
// UpstreamUnavailable 503, UpstreamResponseTooLarge and
// InvalidUpstreamResponse 502, Internal 500 (and ClientGone, which is never
// answered).
std::uint16_t gateway_error_status(GatewayError error);
// OpenAI-shape code of a kind ("request_too_large", ...); Internal (and
// ClientGone): "gateway_error".
std::string_view gateway_error_code(GatewayError error);

// The two error body shapes, compact JSON with sorted keys:
//   OpenAI:    {"error":{"code":C,"message":M,"type":T}}
//   Anthropic: {"error":{"message":M,"type":T},"type":"error"}  (no code)
std::string shaped_error_body(Face face, std::string_view code, std::string_view message, std::string_view type);

// Body of a GatewayError answer: type "gateway_error" (OpenAI) or "api_error" (Anthropic).
std::string gateway_error_body(GatewayError error, Face face);

// Body of a route error (404 "not_found", 503 "gateway_busy"): type "invalid_request_error".
std::string route_error_body(std::string_view code, Face face);

}  // namespace tolmak::gateway
