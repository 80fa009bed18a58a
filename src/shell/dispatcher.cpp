/*
 * Maps command names from the page to handlers through a fixed table, searched linearly on each
 * call. Each handler takes its managed states and arguments, runs the domain body and returns
 * compact JSON or an error string; a missing state or key becomes error text. dispatch_command
 * folds that into a CommandReply and answers unknown names with a not-found text. The TAKE macro
 * keeps the early returns reading as straight-line code.
 */
#include "shell/dispatcher.hpp"

#include <expected>
#include <memory>

#include "config/commands.hpp"
#include "gateway/gateway_commands.hpp"
#include "protocol/acceptance_command.hpp"
#include "protocol/acceptance_report.hpp"
#include "provisioning/asset_hashing.hpp"
#include "provisioning/inspection.hpp"
#include "provisioning/setup_plan.hpp"
#include "provisioning/setup_state.hpp"
#include "shell/runtime_seams.hpp"
#include "shell/compatibility.hpp"
#include "shell/command_args.hpp"
#include "supervision/runtime_status.hpp"

namespace tolmak::shell {
namespace {

using Outcome = std::expected<std::string, std::string>;  // compact JSON, or error text
using Handler = Outcome (*)(CommandContext&, std::string_view, const json::Value&);

// One table row: the name the page sends and its handler, which receives that same name for its
// error texts.
struct Command {
  std::string_view name;
  Handler handler;
};

// Success serialises the JSON compactly; failure copies the text into the error side.
Outcome result(const json::Ordered& value) { return json::dump_compact(value); }
Outcome failure(std::string_view text) { return std::unexpected(std::string(text)); }

template <typename T>
std::expected<std::shared_ptr<T>, std::string> take_state(const std::shared_ptr<T>& state, std::string_view key,
                                                           std::string_view command) {
  // States are shared pointers that may be null; the text names both the field key and the
  // command, e.g. field state on command setup_pause.
  if (!state) {
    return std::unexpected("state not managed for field `" + std::string(key) + "` on command `" +
                           std::string(command) + "`");
  }
  return state;
}

// The return type is the reader's own value type, so one helper serves the text, boolean and
// record readers.
template <typename Reader>
auto take_argument(const json::Value& args, std::string_view key, std::string_view command, Reader read)
    -> std::expected<typename decltype(read(args))::value_type, std::string> {
  // A missing key and a badly shaped one give different texts: {} for calculate_local_gguf_sha256
  // yields the missing required key path text, while a path of the wrong type yields an
  // invalid-args text naming path and the command, followed by the reader's reason.
  const json::Value* value = json::find(args, key);
  if (value == nullptr) {
    return std::unexpected("command " + std::string(command) + " missing required key " + std::string(key));
  }
  auto read_value = read(*value);
  if (!read_value) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: " + read_value.error());
  }
  return std::move(*read_value);
}

// Binds var to the success value or returns the error from the enclosing handler; the hidden
// var_taken object owns the value and var is a reference into it, so var stays valid for the rest
// of the scope.
#define TAKE(var, expr)               \
  auto var##_taken = (expr);          \
  if (!var##_taken) return std::unexpected(var##_taken.error()); \
  auto& var = *var##_taken

// --- setup ---------------------------------------------------------------

// Start and resume: the compatibility refusal first, then a run unless one is busy.
Outcome setup_start_command(CommandContext& c, std::string_view name, const json::Value&) {
  // The setup state is taken before compatibility, so when both are missing the setup state is the
  // one reported.
  TAKE(state, take_state(c.states.setup, "state", name));
  TAKE(compatibility, take_state(c.states.compatibility, "compatibility", name));
  // An incompatible machine is refused before provisioning is touched, so no setup run starts.
  if (compatibility->incompatible) return failure(kIncompatibleMachineText);
  auto status = provisioning::setup_start(c.provisioning, state, *compatibility);
  if (!status) return failure(status.error());
  return result(provisioning::to_json(*status));
}

// The retry's compatibility guard sits here, in the dispatcher, before the
// setup plan is launched.
Outcome setup_retry_command(CommandContext& c, std::string_view name, const json::Value&) {
  TAKE(state, take_state(c.states.setup, "state", name));
  TAKE(compatibility, take_state(c.states.compatibility, "compatibility", name));
  // Same guard as start, but the launch returns a status directly, so retry has no error path
  // after the guard.
  if (compatibility->incompatible) return failure(kIncompatibleMachineText);
  return result(provisioning::to_json(provisioning::launch_first_run_setup(c.provisioning, state)));
}

Outcome setup_pause_command(CommandContext& c, std::string_view name, const json::Value&) {
  TAKE(state, take_state(c.states.setup, "state", name));
  // Pause and status need only the setup state, so they answer even on an incompatible machine.
  return result(provisioning::to_json(provisioning::setup_pause(*state)));
}

Outcome setup_status_command(CommandContext& c, std::string_view name, const json::Value&) {
  TAKE(state, take_state(c.states.setup, "state", name));
  return result(provisioning::to_json(provisioning::setup_status(*state)));
}

// --- machine ---------------------------------------------------------------

Outcome machine_compatibility_command(CommandContext& c, std::string_view name, const json::Value&) {
  // Returns the stored verdict; unlike detect_hardware it does not probe again.
  TAKE(state, take_state(c.states.compatibility, "state", name));
  return result(to_json(*state));
}

Outcome detect_hardware_command(CommandContext& c, std::string_view, const json::Value&) {
  // Calls the context's stored probe function, which returns the hardware report as JSON.
  return result(c.detect_hardware_json());
}

Outcome application_metadata_command(CommandContext&, std::string_view, const json::Value&) {
  // Needs no state, so it answers even when every managed state is missing.
  return result(application_metadata());
}

// --- provisioning inspection and hashing ------------------------------------

template <typename T>
Outcome answer(const std::expected<T, provisioning::AssetError>& body) {
  // Shared by the four asset commands: an AssetError becomes its description text, a body becomes
  // its provisioning JSON.
  if (!body) return failure(describe(body.error()));
  return result(provisioning::to_json(*body));
}

Outcome inspect_local_assets_command(CommandContext& c, std::string_view name, const json::Value& args) {
  TAKE(paths, take_argument(args, "paths", name, read_local_asset_paths_argument));
  // Converts the shell's argument record into provisioning's own paths type before inspecting.
  return answer(provisioning::inspect_local_assets(
      *c.provisioning, provisioning::LocalAssetPaths{paths.llama_server_path, paths.model_path}));
}

Outcome inspect_known_local_assets_command(CommandContext& c, std::string_view, const json::Value&) {
  return answer(provisioning::inspect_known_local_assets(*c.provisioning));
}

Outcome calculate_local_gguf_sha256_command(CommandContext&, std::string_view name, const json::Value& args) {
  TAKE(path, take_argument(args, "path", name, read_text_argument));
  // Hashes the file at the path the page gave; no state is needed.
  return answer(provisioning::calculate_local_gguf_sha256(path));
}

Outcome calculate_known_local_model_sha256_command(CommandContext& c, std::string_view, const json::Value&) {
  return answer(provisioning::calculate_known_local_model_sha256(*c.provisioning));
}

// --- runtime supervision ---------------------------------------------------

Outcome local_runtime_status_command(CommandContext& c, std::string_view name, const json::Value&) {
  TAKE(supervisor, take_state(c.states.supervisor, "supervisor", name));
  // The status is read against the provisioning config's app data base directory.
  return result(supervision::to_json(supervision::local_runtime_status(*supervisor, c.provisioning->app_data_base)));
}

// The runtime port is the supervisor's setting, read without its lock.
supervision::KnownDeploymentSeams known_deployment(const CommandContext& c) {
  // Falls back to the default runtime port when the supervisor state is missing, so these two
  // commands still answer.
  const std::uint16_t port = c.states.supervisor ? c.states.supervisor->settings.runtime_port : supervision::kRuntimePort;
  return known_deployment_seams(c.provisioning, port);
}

Outcome inspect_known_external_service_command(CommandContext& c, std::string_view, const json::Value&) {
  auto probe = supervision::inspect_known_external_service(known_deployment(c));
  if (!probe) return failure(probe.error());
  return result(supervision::to_json(*probe));
}

Outcome preview_known_external_launch_plan_command(CommandContext& c, std::string_view, const json::Value&) {
  auto preview = supervision::preview_known_external_launch_plan(known_deployment(c));
  if (!preview) return failure(preview.error());
  return result(supervision::to_json(*preview));
}

// --- acceptance and gateway --------------------------------------------------

Outcome run_existing_local_acceptance_command(CommandContext& c, std::string_view name, const json::Value&) {
  // Acceptance needs only the compatibility state; its report goes through the protocol's own
  // serialiser rather than result().
  TAKE(compatibility, take_state(c.states.compatibility, "compatibility", name));
  auto report = protocol::run_existing_local_acceptance(*compatibility);
  if (!report) return failure(report.error());
  return protocol::serialize_acceptance_report(*report);
}

Outcome gateway_outcome(const gateway::GatewayCommandResult& r) {
  // Gateway errors pass through as text; statuses use the gateway's serialiser instead of
  // result().
  if (!r) return failure(r.error());
  return gateway::serialize_gateway_status(*r);
}

// Instantiated once per start command; the body receives the incompatibility flag and decides
// itself whether to refuse.
template <gateway::GatewayCommandResult (*Body)(gateway::GatewayRuntimeState&, bool)>
Outcome gateway_start_command(CommandContext& c, std::string_view name, const json::Value&) {
  TAKE(state, take_state(c.states.gateway, "state", name));
  TAKE(compatibility, take_state(c.states.compatibility, "compatibility", name));
  return gateway_outcome(Body(*state, compatibility->incompatible));
}

// For stop and status, which need only the gateway state.
template <gateway::GatewayCommandResult (*Body)(gateway::GatewayRuntimeState&)>
Outcome gateway_plain_command(CommandContext& c, std::string_view name, const json::Value&) {
  TAKE(state, take_state(c.states.gateway, "state", name));
  return gateway_outcome(Body(*state));
}

// --- configuration -----------------------------------------------------------

// The configuration commands take the configuration state, then the
// compatibility state, then their own arguments; the body itself checks the
// compatibility first.
struct ConfigurationCall {
  // References into the context's states and services, valid only for the duration of one handler
  // call.
  config::ConfigurationRuntimeState& state;
  const MachineCompatibilityState& compatibility;
  const config::ConfigurationServices& services;

  // Runs the body once every argument has been read.
  template <typename Body>
  Outcome run(Body&& body) const {
    // The body receives the three references in a fixed order; a CommandResult error becomes
    // failure text, a value goes through result().
    config::CommandResult r = body(state, compatibility, services);
    if (!r) return failure(r.error());
    return result(*r);
  }
};

template <typename Call>
Outcome with_configuration(CommandContext& c, std::string_view name, Call&& call) {
  // Both states are taken before the call lambda runs, so a missing state is reported ahead of any
  // missing argument.
  TAKE(state, take_state(c.states.configuration, "state", name));
  TAKE(compatibility, take_state(c.states.compatibility, "compatibility", name));
  return call(ConfigurationCall{*state, *compatibility, *c.configuration});
}

Outcome get_local_configuration_command(CommandContext& c, std::string_view name, const json::Value&) {
  // There are no arguments to read, so the body is passed straight to run.
  return with_configuration(c, name, [&](const ConfigurationCall& call) { return call.run(config::get_local_configuration); });
}

Outcome save_local_connection_command(CommandContext& c, std::string_view name, const json::Value& args) {
  return with_configuration(c, name, [&](const ConfigurationCall& call) -> Outcome {
    // The connection object is read with the NameOrUnitObject enumeration form; a failure returns
    // before the body runs.
    TAKE(connection, take_argument(args, "connection", name, read_connection_config_argument));
    return call.run([&](auto& s, auto& m, auto& v) { return config::save_local_connection(s, m, v, connection); });
  });
}

// Commands whose only argument is the text `id`.
template <config::CommandResult (*Body)(config::ConfigurationRuntimeState&, const MachineCompatibilityState&,
                                        const config::ConfigurationServices&, std::string_view)>
Outcome id_command(CommandContext& c, std::string_view name, const json::Value& args) {
  // Shared by remove, test, revoke, delete and copy, which each take the same id text.
  return with_configuration(c, name, [&](const ConfigurationCall& call) -> Outcome {
    TAKE(id, take_argument(args, "id", name, read_text_argument));
    return call.run([&](auto& s, auto& m, auto& v) { return Body(s, m, v, id); });
  });
}

Outcome generate_local_api_key_command(CommandContext& c, std::string_view name, const json::Value& args) {
  return with_configuration(c, name, [&](const ConfigurationCall& call) -> Outcome {
    // The label is read as text; any other JSON type fails before a key is generated.
    TAKE(label, take_argument(args, "label", name, read_text_argument));
    return call.run([&](auto& s, auto& m, auto& v) { return config::generate_local_api_key(s, m, v, label); });
  });
}

Outcome set_local_api_key_enabled_command(CommandContext& c, std::string_view name, const json::Value& args) {
  return with_configuration(c, name, [&](const ConfigurationCall& call) -> Outcome {
    // id is read before enabled, so a call missing both reports id.
    TAKE(id, take_argument(args, "id", name, read_text_argument));
    TAKE(enabled, take_argument(args, "enabled", name, read_boolean_argument));
    return call.run([&](auto& s, auto& m, auto& v) { return config::set_local_api_key_enabled(s, m, v, id, enabled); });
  });
}

#undef TAKE

// Lookups scan this list front to back and stop at the first row whose name matches.
const std::vector<Command>& command_table() {
  // Built once on first use; setup_resume reuses setup_start's handler and differs only in the
  // name its error texts carry.
  static const std::vector<Command> table = {
      {"setup_start", setup_start_command},
      {"setup_resume", setup_start_command},
      {"setup_retry", setup_retry_command},
      {"setup_pause", setup_pause_command},
      {"setup_status", setup_status_command},
      {"machine_compatibility", machine_compatibility_command},
      {"detect_hardware", detect_hardware_command},
      {"application_metadata", application_metadata_command},
      {"inspect_local_assets", inspect_local_assets_command},
      {"inspect_known_local_assets", inspect_known_local_assets_command},
      {"calculate_local_gguf_sha256", calculate_local_gguf_sha256_command},
      {"calculate_known_local_model_sha256", calculate_known_local_model_sha256_command},
      {"local_runtime_status", local_runtime_status_command},
      {"inspect_known_external_service", inspect_known_external_service_command},
      {"preview_known_external_launch_plan", preview_known_external_launch_plan_command},
      {"run_existing_local_acceptance", run_existing_local_acceptance_command},
      {"start_external_gateway", gateway_start_command<gateway::start_external_gateway>},
      {"start_authenticated_local_gateway", gateway_start_command<gateway::start_authenticated_local_gateway>},
      {"stop_external_gateway", gateway_plain_command<gateway::stop_external_gateway>},
      {"external_gateway_status", gateway_plain_command<gateway::external_gateway_status>},
      {"get_local_configuration", get_local_configuration_command},
      {"save_local_connection", save_local_connection_command},
      {"remove_local_connection", id_command<config::remove_local_connection>},
      {"test_local_connection", id_command<config::test_local_connection>},
      {"generate_local_api_key", generate_local_api_key_command},
      {"set_local_api_key_enabled", set_local_api_key_enabled_command},
      {"revoke_local_api_key", id_command<config::revoke_local_api_key>},
      {"delete_local_api_key", id_command<config::delete_local_api_key>},
      {"copy_local_api_key_bundle", id_command<config::copy_local_api_key_bundle>},
  };
  return table;
}

}  // namespace

const std::vector<std::string_view>& command_names() {
  // Computed once from the table, so the names match what dispatch accepts, in table order.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const auto& c : command_table()) n.push_back(c.name);
    return n;
  }();
  return names;
}

// Fixed product facts for the page; the port is stored as a number, not text.
json::Ordered application_metadata() {
  json::Ordered o = json::Ordered::object();
  o["productName"] = "朔禾本地模型中台";
  o["identifier"] = "com.local.tolmak.gateway";
  o["defaultHost"] = "127.0.0.1";
  o["defaultPort"] = static_cast<std::uint16_t>(18081);
  o["dataDirectoryName"] = "TolmakLocalGateway";
  return o;
}

bool invoke_handler(CommandContext& context, std::string_view name, const json::Value& args, CommandReply& reply) {
  for (const auto& command : command_table()) {
    if (command.name != name) continue;
    // The table's own name is passed, which equals the requested one since the two compared equal.
    Outcome outcome = command.handler(context, command.name, args);
    reply.ok = outcome.has_value();
    // Both outcomes land in payload, JSON text on success and error text otherwise, told apart by
    // ok.
    reply.payload = outcome ? std::move(*outcome) : std::move(outcome.error());
    return true;
  }
  // False tells the caller no row matched; the reply is left untouched.
  return false;
}

CommandReply dispatch_command(CommandContext& context, std::string_view name, const json::Value& args) {
  CommandReply reply;
  if (!invoke_handler(context, name, args, reply)) {
    reply.ok = false;
    // E.g. an unknown name foo gives ok false with the payload Command foo not found.
    reply.payload = "Command " + std::string(name) + " not found";
  }
  return reply;
}

}  // namespace tolmak::shell
