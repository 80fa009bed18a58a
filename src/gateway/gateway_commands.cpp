/*
 * Runs the gateway commands against the one RunningGateway slot guarded in GatewayRuntimeState. A
 * protected start works in two stages. First, with no lock held, it asks the local runtime for the
 * known model id, checks that the settings hold a usable key, and builds a configuration carrying
 * a fresh authentication context. Then, under the lock, it keeps a serving protected gateway or
 * stops and replaces whatever is stored. The external start fills the slot with an unprotected
 * gateway unless one is already serving. Stop takes the stored gateway out under the lock and
 * stops it afterwards. The watchdog repeats the protected path every two seconds.
 */
#include "gateway/gateway_commands.hpp"

#include <chrono>
#include <thread>

#include "common/json.hpp"
#include "config/settings_store.hpp"
#include "net/http_client.hpp"

namespace tolmak::gateway {
namespace {

namespace text = gateway_text;
using Failure = std::unexpected<std::string>;

Failure fail(std::string_view message) { return Failure(std::string(message)); }

constexpr std::chrono::milliseconds kModelCheckTimeout{2000};
constexpr std::size_t kModelCheckBodyLimit = 65'536;
constexpr std::chrono::seconds kWatchdogInterval{2};

// A stored gateway counts only while it still serves; one whose listener or
// workers ended is replaced like an absent one.
bool stored_and_serving(const std::unique_ptr<RunningGateway>& stored) {
  return stored && gateway_serving(*stored);
}

// Protected means a serving gateway whose configuration carries an authentication context.
bool is_protected(const std::unique_ptr<RunningGateway>& stored) {
  return stored_and_serving(stored) && stored->config.auth != nullptr;
}

// The protected configuration with a fresh authentication context, after
// the model and key checks; the texts are those of the protected start.
std::expected<GatewayConfig, std::string> prepare_protected_start(const GatewayServices& services,
                                                                  bool missing_key_is_error) {
  // Called before the runtime lock is taken, so up to 2 s of model check never holds the slot.
  auto model = check_local_model_id(services.upstream_port);
  if (!model) return Failure(model.error());
  if (!services.resolve_paths) return fail(text::kKeysUnreadable);
  auto paths = services.resolve_paths();
  if (!paths) return fail(text::kKeysUnreadable);
  auto usable = has_usable_api_key(*paths);
  if (!usable) return Failure(usable.error());
  // An empty error text is how the watchdog learns there is simply no usable key, which it treats
  // as nothing to do. The explicit start passes true to get the sentence instead.
  if (!*usable) return Failure(missing_key_is_error ? std::string(text::kNoUsableKey) : std::string());
  auto config = protected_gateway_config(*model, services.port);
  if (!config) return fail(text::kProtectedConfigUnsafe);
  config->upstream_port = services.upstream_port;
  // Leave for another upstream port is granted only when the services name a port other than
  // 18081.
  config->allow_custom_upstream_port = services.upstream_port != kUpstreamPort;
  return attach_gateway_auth(std::move(*config), new_gateway_auth_context(std::move(*paths), services.key_access));
}

// Steps shared by the protected start and the watchdog once the lock is
// held: keep a serving protected gateway, else replace whatever is stored.
std::expected<bool, std::string> replace_with_protected(GatewayRuntimeState& state,
                                                        std::unique_ptr<RunningGateway>& stored,
                                                        GatewayConfig config) {
  // When a protected gateway is kept, the new configuration and its unused authentication context
  // are dropped here.
  if (is_protected(stored)) return false;  // kept; the new configuration is dropped
  if (stored) {
    // Any old gateway is moved out of the slot and stopped while the lock is still held. If the
    // start then fails, the slot stays empty.
    auto old = std::move(stored);
    stop_gateway(*old);
  }
  auto started = start_gateway(std::move(config), state.services.server);
  if (!started) return fail(text::kProtectedPortBusy);
  stored = std::move(*started);
  return true;
}

}  // namespace

// The Ordered object keeps insertion order, so "status", "host" and "port" come first. The
// upstream, model and auth fields appear only while running.
std::string serialize_gateway_status(const GatewayStatus& status) {
  json::Ordered o = json::Ordered::object();
  o["status"] = status.running ? "running" : "stopped";
  o["host"] = "127.0.0.1";
  o["port"] = status.port;
  if (status.running) {
    o["upstream_host"] = "127.0.0.1";
    o["upstream_port"] = status.upstream_port;
    o["model_id"] = status.model_id;
    o["externally_managed_upstream"] = true;
    o["authentication_required"] = status.authentication_required;
  }
  return json::dump_compact(o);
}

GatewayStatus running_gateway_status(const RunningGateway& running) {
  return GatewayStatus{true, running.config.port, running.config.upstream_port, running.config.model_id,
                       running.config.auth != nullptr};
}

GatewayStatus stopped_gateway_status() { return GatewayStatus{}; }

// Any failed exchange or non-200 status counts as "not ready". A short or bad body counts as
// "unconfirmed". A body without the known id counts as a mismatch.
std::expected<std::string, std::string> check_local_model_id(std::uint16_t upstream_port) {
  net::HttpRequest request;
  request.port = upstream_port;
  request.target = "/v1/models";
  auto answer = net::open_exchange(request, kModelCheckTimeout);
  if (!answer || answer->status != 200) return fail(text::kModelServiceNotReady);
  std::string body;
  char piece[8192];
  for (;;) {
    // Reading stops one byte past the limit so an oversized body is caught without reading all of
    // it. For example, with 65,530 bytes held, room is 7; a full 7-byte read makes 65,537 bytes,
    // which fails.
    const std::size_t room = kModelCheckBodyLimit + 1 - body.size();
    auto n = answer->body->read(std::span(piece, std::min(sizeof piece, room)));
    if (!n) return fail(text::kModelUnconfirmed);
    if (*n == 0) break;
    body.append(piece, *n);
    if (body.size() > kModelCheckBodyLimit) return fail(text::kModelUnconfirmed);
  }
  auto value = json::parse(body);
  if (!value) return fail(text::kModelUnconfirmed);
  // Only a top-level object with a "data" array is searched. Elements that are not objects are
  // skipped, and the first "id" equal to the known id wins.
  const json::Value* data = value->is_object() ? json::find(*value, "data") : nullptr;
  if (data != nullptr && data->is_array()) {
    for (const json::Value& element : *data) {
      if (!element.is_object()) continue;
      const json::Value* id = json::find(element, "id");
      if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == kKnownModelId) {
        return std::string(kKnownModelId);
      }
    }
  }
  return fail(text::kModelIdMismatch);
}

// Stops at the first usable record; an empty span is false.
bool any_usable_api_key(std::span<const config::EncryptedApiKeyRecord> keys) {
  for (const auto& key : keys)
    if (key.usable()) return true;
  return false;
}

std::expected<bool, std::string> has_usable_api_key(const config::ConfigurationPaths& paths) {
  auto configuration = config::read_configuration(paths);
  if (!configuration) return fail(text::kKeysUnreadable);
  return any_usable_api_key(configuration->api_keys);
}

// The machine check comes first, and the configuration is prepared before the lock. The returned
// status is that of whichever gateway the replace left stored, the kept one or the new one.
GatewayCommandResult start_authenticated_local_gateway(GatewayRuntimeState& state, bool machine_incompatible) {
  if (machine_incompatible) return fail(text::kIncompatibleMachine);
  auto config = prepare_protected_start(state.services, true);
  if (!config) return Failure(config.error());
  auto guard = state.running.lock();
  if (!guard) return fail(text::kStateUnreadable);
  auto replaced = replace_with_protected(state, **guard, std::move(*config));
  if (!replaced) return Failure(replaced.error());
  return running_gateway_status(***guard);
}

GatewayCommandResult start_external_gateway(GatewayRuntimeState& state, bool machine_incompatible) {
  if (machine_incompatible) return fail(text::kIncompatibleMachine);
  if (!state.services.inspect_known_assets) return fail(text::kAssetsUninspectable);
  auto inspection = state.services.inspect_known_assets();
  if (!inspection) return fail(text::kAssetsUninspectable);
  if (!inspection->identity_matches) return fail(text::kAssetsMismatch);
  auto guard = state.running.lock();
  if (!guard) return fail(text::kStateUnreadable);
  auto& stored = **guard;
  // Any serving gateway, protected or not, is reported as is and left running.
  if (stored_and_serving(stored)) return running_gateway_status(*stored);
  stored.reset();  // a gateway that no longer serves
  // The model id is checked after the slot is cleared, so an unsafe id leaves no gateway stored.
  if (invalid_model_id(inspection->model_id)) return fail(text::kExternalConfigUnsafe);
  GatewayConfig config;
  config.model_id = std::move(inspection->model_id);
  config.port = state.services.port;
  config.upstream_port = state.services.upstream_port;
  config.allow_custom_upstream_port = state.services.upstream_port != kUpstreamPort;
  auto started = start_gateway(std::move(config), state.services.server);
  if (!started) return fail(text::kExternalPortBusy);
  stored = std::move(*started);
  return running_gateway_status(*stored);
}

// Returns "stopped" even when nothing was stored.
GatewayCommandResult stop_external_gateway(GatewayRuntimeState& state) {
  std::unique_ptr<RunningGateway> taken;
  {
    auto guard = state.running.lock();
    if (!guard) return fail(text::kStateUnreadable);
    // Moving the gateway out empties the slot at once. The slow stop then runs after the guard is
    // released.
    taken = std::move(**guard);
  }
  if (taken) stop_gateway(*taken);  // outside the lock
  return stopped_gateway_status();
}

GatewayCommandResult external_gateway_status(GatewayRuntimeState& state) {
  auto guard = state.running.lock();
  if (!guard) return fail(text::kStateUnreadable);
  // A gateway that has stopped serving is reported as stopped but stays in the slot.
  if (stored_and_serving(**guard)) return running_gateway_status(***guard);
  return stopped_gateway_status();
}

// The first lock is a quick check, released before the network and settings checks. The second
// lock re-checks through replace_with_protected, because another command may have filled or
// emptied the slot in between.
std::expected<void, std::string> ensure_protected_gateway(GatewayRuntimeState& state) {
  {
    auto guard = state.running.lock();
    if (!guard) return fail(text::kStateUnreadable);
    if (is_protected(**guard)) return {};
  }
  auto config = prepare_protected_start(state.services, false);
  if (!config) {
    if (config.error().empty()) return {};  // no usable key: nothing changes
    return Failure(config.error());
  }
  auto guard = state.running.lock();
  if (!guard) return fail(text::kStateUnreadable);
  auto replaced = replace_with_protected(state, **guard, std::move(*config));
  if (!replaced) return Failure(replaced.error());
  return {};
}

// Never returns, and each tick's error is dropped.
void run_gateway_watchdog_loop(const std::shared_ptr<GatewayRuntimeState>& state) {
  for (;;) {
    (void)ensure_protected_gateway(*state);
    std::this_thread::sleep_for(kWatchdogInterval);
  }
}

// Only the path resolver, key store, transaction mutex and clock are copied. The other services
// fields keep their defaults. A null clock leaves the default system clock in place.
GatewayServices gateway_services_from(const config::ConfigurationServices& configuration) {
  GatewayServices services;
  services.resolve_paths = configuration.resolve_paths;
  services.key_access.keys = configuration.keys;
  services.key_access.transaction_mutex = configuration.transaction_mutex;
  if (configuration.clock != nullptr) services.key_access.clock = configuration.clock;
  return services;
}

}  // namespace tolmak::gateway
