/*
 * Sends GET probes to the local server, each over a connection built for that call. send_probe
 * opens the exchange with the shared timeout and folds any failure to none. read_body drains the
 * streamed body under the size limit and refuses text that is not UTF-8. The public probes then
 * take what each needs from the status and body.
 */
#include "supervision/runtime_probes.hpp"

#include "common/text.hpp"
#include "net/http_client.hpp"
#include "net/model_ids.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {
namespace {

net::HttpRequest probe_request(std::uint16_t port, std::string_view path) {
  net::HttpRequest request;
  request.method = "GET";
  request.host = std::string(kRuntimeHost);
  request.port = port;
  request.target = std::string(path);
  return request;
}

// Reads the body whole, or nothing when it is 64 KiB or longer (the reader
// stops once it holds 65,536 bytes), fails to arrive or is not UTF-8.
std::optional<std::string> read_body(net::StreamingResponse& response) {
  // A declared length above the limit is refused before any read. The loop still counts bytes,
  // because the declared length may be absent or wrong.
  if (response.content_length && *response.content_length > kProbeBodyLimit) return std::nullopt;
  std::string body;
  char buffer[8192];
  for (;;) {
    auto n = response.body->read(std::span<char>(buffer, sizeof buffer));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buffer, *n);
    // The size is checked after each 8 KiB chunk, so at most one chunk past the limit is held; a
    // body of exactly 65,536 bytes is refused.
    if (body.size() > kProbeBodyLimit) return std::nullopt;
  }
  if (!text::is_valid_utf8(body)) return std::nullopt;
  return body;
}

std::optional<net::StreamingResponse> send_probe(std::uint16_t port, std::string_view path) {
  auto response = net::open_exchange(probe_request(port, path), kProbeTimeout);
  if (!response) return std::nullopt;
  return std::move(*response);
}

}  // namespace

json::Ordered to_json(EngineState engine) {
  json::Ordered o = json::Ordered::object();
  o["state"] = engine == EngineState::Online ? "online" : "offline";
  return o;
}

EngineState probe_runtime_health(std::uint16_t port) {
  // Only the head matters; dropping the body reader closes the connection.
  auto response = send_probe(port, "/health");
  // Any status other than 200, redirects included, reads as Offline.
  return response && response->status == 200 ? EngineState::Online : EngineState::Offline;
}

ModelIdProbe probe_runtime_models(std::uint16_t port) {
  ModelIdProbe probe;
  auto response = send_probe(port, "/v1/models");
  // A transport failure and a non-200 status both set `failed`; they are the only cases that do.
  if (!response || response->status != 200) {
    probe.failed = true;
    return probe;
  }
  auto body = read_body(*response);
  // An unreadable body leaves `failed` false with no ids, and so does JSON that fails to parse.
  if (!body) return probe;
  auto value = json::parse(*body);
  if (value) probe.model_ids = net::collect_model_ids(*value);
  return probe;
}

std::optional<RuntimeEndpointReply> get_runtime_endpoint(std::uint16_t port, std::string_view path) {
  auto response = send_probe(port, path);
  if (!response) return std::nullopt;
  auto body = read_body(*response);
  if (!body) return std::nullopt;
  // Any status that arrives is passed on with its body; only a transport failure or an unreadable
  // body gives none.
  return RuntimeEndpointReply{static_cast<std::uint16_t>(response->status), std::move(*body)};
}

}  // namespace tolmak::supervision
