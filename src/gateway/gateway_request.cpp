#include "gateway/gateway_request.hpp"

#include <memory>
#include <string>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "gateway/body_reading.hpp"
#include "gateway/gateway_auth.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/request_translation.hpp"
#include "gateway/response_translation.hpp"
#include "gateway/sse_translating_body.hpp"
#include "net/http_client.hpp"
#include "protocol/openai_request.hpp"

namespace tolmak::gateway {
namespace {

using Result = std::expected<net::ServerResponse, GatewayError>;

bool has_header(std::span<const net::HeaderField> headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::equals_ignoring_ascii_case(h.name, name)) return true;
  return false;
}

bool is_json_true(const json::Value& value, std::string_view key) {
  const json::Value* v = json::find(value, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// One exchange with the local runtime on a fresh connection. Nothing of the
// client's request but the validated body goes upstream. A client that leaves
// (a user cancelling) ends the exchange at once: the worker is free again and
// the runtime, seeing its connection close, stops generating.
std::expected<net::StreamingResponse, GatewayError> call_upstream(const net::ServerRequest& client,
                                                                  const GatewayConfig& config, std::string method,
                                                                  std::string_view path, std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.host = "127.0.0.1";
  request.port = config.upstream_port;
  request.target = std::string(path);
  if (request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto answer = net::open_exchange(request, config.upstream_timeout, client.client_watch());
  if (!answer) {
    return std::unexpected(answer.error().kind == net::HttpErrorKind::Abandoned ? GatewayError::ClientGone
                                                                                : GatewayError::UpstreamUnavailable);
  }
  return std::move(*answer);
}

Result proxied_get(const net::ServerRequest& request, const GatewayConfig& config, std::string_view path) {
  auto answer = call_upstream(request, config, "GET", path, {});
  if (!answer) return std::unexpected(answer.error());
  return relay_upstream_response(std::move(*answer), false);
}

Result chat_completions(net::ServerRequest& request, const GatewayConfig& config) {
  auto body = read_gateway_request_json(request);
  if (!body) return std::unexpected(body.error());
  if (protocol::validate_openai_request(*body)) return std::unexpected(GatewayError::InvalidRequest);
  const bool streaming = is_json_true(*body, "stream");
  auto answer = call_upstream(request, config, "POST", "/v1/chat/completions", json::dump_compact(*body));
  if (!answer) return std::unexpected(answer.error());
  return relay_upstream_response(std::move(*answer), streaming);
}

Result messages(net::ServerRequest& request, const GatewayConfig& config) {
  const auto headers = request.headers();
  // Current Anthropic SDKs send the key only as "Authorization: Bearer", so
  // either header counts as the key header the validator asks for.
  const bool key_header = has_header(headers, "x-api-key") || has_header(headers, "Authorization");
  const bool version_header = has_header(headers, "anthropic-version");
  auto body = read_gateway_request_json(request);
  if (!body) return std::unexpected(body.error());
  auto translated = translate_anthropic_request(*body, key_header, version_header);
  if (!translated) return std::unexpected(GatewayError::InvalidRequest);
  const bool streaming = is_json_true(*translated, "stream");
  auto answer = call_upstream(request, config, "POST", "/v1/chat/completions", json::dump_compact(*translated));
  if (!answer) return std::unexpected(answer.error());

  if (answer->status < 200 || answer->status > 299) {
    const std::string message = "The local runtime returned HTTP " + std::to_string(answer->status) + ".";
    return buffered_json_response(static_cast<std::uint16_t>(answer->status),
                                  shaped_error_body(Face::anthropic, {}, message, "api_error"));
  }
  if (streaming) {
    const auto declared = parse_content_length(first_header(*answer, "Content-Length"));
    if (declared && *declared > kUpstreamStreamLimit) return std::unexpected(GatewayError::UpstreamResponseTooLarge);
    net::ServerResponse events;  // 200, whatever 2xx the upstream sent
    events.status = 200;
    events.content_type = std::string(kEventStreamContentType);
    events.body = std::make_unique<SseTranslatingBody>(
        LimitedUpstreamBody(std::move(answer->body), kUpstreamStreamLimit), config.model_id);
    return events;
  }
  LimitedUpstreamBody limited(std::move(answer->body), kUpstreamBodyLimit);
  std::string text;
  if (auto read = read_to_end(limited, text); !read) {
    return std::unexpected(read.error().message == net::kExchangeAbandoned ? GatewayError::ClientGone
                                                                          : GatewayError::UpstreamResponseTooLarge);
  }
  if (!text::is_valid_utf8(text)) return std::unexpected(GatewayError::InvalidUpstreamResponse);
  auto value = json::parse(text);
  if (!value) return std::unexpected(GatewayError::InvalidUpstreamResponse);
  auto message = translate_openai_response(*value, config.model_id);
  if (!message) return std::unexpected(message.error());
  return json_response(*message);
}

// Writes a route's outcome, unless its client has gone: a client that left
// while its request waited on the runtime (a user cancelling, or a client
// that shut its sending side) gets nothing, not a false failure.
void answer(net::ServerRequest& request, Result result, Face face) {
  if (!result && result.error() == GatewayError::ClientGone) {
    request.close_unanswered();
    return;
  }
  request.respond(gateway_result_response(std::move(result), face));
}

// The face of the routed answers is the request's: only POST "/v1/messages"
// is served on that path, and its errors take the Anthropic shape.
void route(net::ServerRequest& request, const GatewayConfig& config, std::string_view path, Face face) {
  const std::string_view method = request.method();
  if (method == "POST" && path == "/v1/messages") {
    answer(request, messages(request, config), face);
  } else if (method == "POST" && path == "/v1/chat/completions") {
    answer(request, chat_completions(request, config), face);
  } else if (method == "GET" && (path == "/v1/models" || path == "/health")) {
    answer(request, proxied_get(request, config, path), face);
  } else {
    // No route: always the OpenAI shape, GET "/v1/messages" included.
    request.respond(route_error_response(404, "not_found", Face::openai));
  }
}

}  // namespace

std::string_view request_path(std::string_view target) { return target.substr(0, target.find('?')); }

Face request_face(std::string_view path) { return path == "/v1/messages" ? Face::anthropic : Face::openai; }

bool host_header_allowed(std::span<const net::HeaderField> headers, std::uint16_t port) {
  std::optional<std::string_view> host;
  for (const auto& h : headers) {
    if (!text::equals_ignoring_ascii_case(h.name, "Host")) continue;
    if (host) return false;
    host = h.value;
  }
  if (!host) return false;
  const std::string suffix = ":" + std::to_string(port);
  if (!host->ends_with(suffix)) return false;
  const std::string_view name = host->substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || name == "[::1]" || text::equals_ignoring_ascii_case(name, "localhost");
}

std::expected<json::Value, GatewayError> read_gateway_request_json(net::ServerRequest& request) {
  std::string body;
  char piece[16 * 1024];
  while (body.size() <= kMaxRequestBodyBytes) {
    // Never more than one byte past the limit: that byte proves the body too long.
    const std::size_t want = std::min(sizeof piece, kMaxRequestBodyBytes + 1 - body.size());
    auto n = request.read_body(std::span(piece, want));
    if (!n) return std::unexpected(GatewayError::InvalidRequest);
    if (*n == 0) break;
    body.append(piece, *n);
  }
  if (body.size() > kMaxRequestBodyBytes) return std::unexpected(GatewayError::RequestTooLarge);
  auto value = json::parse(body);
  if (!value) return std::unexpected(GatewayError::InvalidRequest);
  return std::move(*value);
}

void handle_gateway_request(net::ServerRequest& request, const GatewayConfig& config) {
  const std::string_view path = request_path(request.target());
  const Face face = request_face(path);
  try {
    if (!host_header_allowed(request.headers(), config.port)) {
      request.respond(route_error_response(404, "not_found", Face::openai));
      return;
    }
    if (config.auth && path.size() >= 4 && path.starts_with("/v1/")) {
      const AuthOutcome outcome = authenticate_request(*config.auth, request.headers());
      if (outcome != AuthOutcome::accepted) {
        request.respond(auth_failure_response(outcome, face));
        return;
      }
      // A client that showed a key keeps its connection when others without
      // one fill the server.
      request.trust_connection();
    }
    route(request, config, path, face);
  } catch (...) {
    // Answered when nothing went out yet; otherwise respond() refuses and
    // the request's destruction aborts the connection.
    try {
      request.respond(gateway_error_response(GatewayError::Internal, face));
    } catch (...) {
    }
  }
}

}  // namespace tolmak::gateway
