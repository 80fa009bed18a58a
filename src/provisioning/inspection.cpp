/*
 * Inspects a llama-server executable and a GGUF model given by path and turns the result into JSON
 * reports. inspect_local_assets validates both paths, runs the server with --version, --help and
 * --list-devices, reads the model's GGUF summary and size, hashes the executable, and compares the
 * model against the configured known model's expected bytes, architecture, parameter count and
 * quantization. inspect_known_local_assets picks which server and model paths to inspect before
 * handing them on. The to_json overloads nest the capabilities and the model report inside the
 * inspection object.
 */
#include "provisioning/inspection.hpp"

#include <cerrno>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "config/configuration_paths.hpp"
#include "platform/file_io.hpp"
#include "provisioning/asset_hashing.hpp"
#include "provisioning/gguf.hpp"
#include "provisioning/server_query.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {
namespace {


// Calls `visit` with each trimmed line.
template <typename Visit>
void for_each_trimmed_line(std::string_view output, Visit visit) {
  // visit's bool result is handed back to text::for_each_line unchanged; first_nonblank_line
  // returns false to ask for the walk to end early.
  text::for_each_line(output, [&](std::string_view line) { return visit(text::trim_white_space(line)); });
}

// A path whose status cannot be read counts as not a regular file.
bool names_regular_file(const std::filesystem::path& path) {
  auto status = platform::status_of(path);
  return status && status->regular;
}

}  // namespace

RuntimeCapabilities parse_runtime_capabilities(std::string_view help) {
  // Plain substring search over the help text, so an option counts only when it appears with
  // exactly the spelling given, argument name included: help showing "--host ADDR" leaves
  // supports_host false.
  auto has = [&](std::string_view option) { return help.find(option) != std::string_view::npos; };
  RuntimeCapabilities c;
  c.supports_host = has("--host HOST");
  c.supports_port = has("--port PORT");
  c.supports_alias = has("--alias STRING");
  c.supports_context = has("--ctx-size N");
  c.supports_fit = has("--fit [on|off]");
  c.supports_fit_context = has("--fit-ctx N");
  c.supports_parallel = has("--parallel");
  c.supports_gpu_layers = has("--gpu-layers");
  c.supports_jinja = has("--jinja");
  c.supports_flash_attention = has("--flash-attn");
  c.supports_no_webui = has("--no-webui");
  c.supports_metrics = has("--metrics");
  c.supports_cache_type_k = has("--cache-type-k TYPE");
  c.supports_cache_type_v = has("--cache-type-v TYPE");
  return c;
}

json::Ordered to_json(const RuntimeCapabilities& c) {
  // The object is ordered, so keys appear in the order they are assigned, one per capability flag.
  json::Ordered o = json::Ordered::object();
  o["supportsHost"] = c.supports_host;
  o["supportsPort"] = c.supports_port;
  o["supportsAlias"] = c.supports_alias;
  o["supportsContext"] = c.supports_context;
  o["supportsFit"] = c.supports_fit;
  o["supportsFitContext"] = c.supports_fit_context;
  o["supportsParallel"] = c.supports_parallel;
  o["supportsGpuLayers"] = c.supports_gpu_layers;
  o["supportsJinja"] = c.supports_jinja;
  o["supportsFlashAttention"] = c.supports_flash_attention;
  o["supportsNoWebui"] = c.supports_no_webui;
  o["supportsMetrics"] = c.supports_metrics;
  o["supportsCacheTypeK"] = c.supports_cache_type_k;
  o["supportsCacheTypeV"] = c.supports_cache_type_v;
  return o;
}

json::Ordered to_json(const ModelInspectionReport& r) {
  json::Ordered o = json::Ordered::object();
  o["schemaVersion"] = r.schema_version;
  o["modelId"] = r.model_id;
  o["displayName"] = r.display_name;
  o["externalPath"] = r.external_path;
  o["ownership"] = r.ownership;
  o["expectedBytes"] = r.expected_bytes;
  o["observedBytes"] = r.observed_bytes;
  o["expectedArchitecture"] = r.expected_architecture;
  o["observedArchitecture"] = r.observed_architecture;
  o["expectedParameterCount"] = r.expected_parameter_count;
  o["observedParameterCount"] = r.observed_parameter_count;
  o["expectedQuantization"] = r.expected_quantization;
  o["observedQuantization"] = r.observed_quantization;
  // These four entries are constant in every report: no hash, repository or license is filled in
  // here, and verification always reads pending-local-hash.
  o["sha256"] = nullptr;
  o["sha256Verification"] = "pending-local-hash";
  o["sourceRepository"] = nullptr;
  o["license"] = nullptr;
  return o;
}

json::Ordered to_json(const LocalAssetInspection& i) {
  json::Ordered o = json::Ordered::object();
  o["llamaServerPath"] = i.llama_server_path;
  o["llamaServerSha256"] = i.llama_server_sha256;
  o["runtimeVersion"] = i.runtime_version;
  o["availableDevices"] = i.available_devices;
  o["capabilities"] = to_json(i.capabilities);
  o["model"] = to_json(i.model);
  o["identityMatches"] = i.identity_matches;
  o["externallyManaged"] = i.externally_managed;
  return o;
}

std::expected<std::string, AssetError> run_llama_server_query(const ProvisioningConfig& config,
                                                              const std::filesystem::path& executable,
                                                              std::string_view argument) {
  // On failure the argument that was run is kept beside the query error, so the caller can tell
  // which of the three queries failed.
  auto output = run_server_query(config, executable, argument);
  if (output) return std::move(*output);
  return std::unexpected(
      AssetError{.kind = AssetError::Kind::ServerQuery, .argument = std::string(argument), .query = output.error()});
}

// Gives the first line that is not blank after trimming: "\n  b1 \nx" gives "b1"; empty text or
// only blank lines give an empty string.
std::string first_nonblank_line(std::string_view output) {
  std::string found;
  for_each_trimmed_line(output, [&](std::string_view line) {
    if (line.empty()) return true;
    found = std::string(line);
    return false;
  });
  return found;
}

// Every nonblank trimmed line becomes a device except a heading equal to "Available devices:" in
// any ASCII case: output "Available devices:\n  GPU0\n" yields ["GPU0"].
std::vector<std::string> parse_available_devices(std::string_view output) {
  std::vector<std::string> devices;
  for_each_trimmed_line(output, [&](std::string_view line) {
    if (!line.empty() && !text::equals_ignoring_ascii_case(line, "Available devices:")) devices.emplace_back(line);
    return true;
  });
  return devices;
}

// Copies expected values from the known model and observed ones from the file size and GGUF
// summary, without comparing them.
ModelInspectionReport build_external_model_report(const KnownLocalModel& known, std::string external_path,
                                                  std::uint64_t observed_bytes, const GgufSummary& summary) {
  ModelInspectionReport r;
  r.model_id = known.model_id;
  r.display_name = known.display_name;
  r.external_path = std::move(external_path);
  r.expected_bytes = known.expected_bytes;
  r.observed_bytes = observed_bytes;
  r.expected_architecture = known.expected_architecture;
  r.observed_architecture = summary.architecture;
  r.expected_parameter_count = known.expected_parameter_count;
  r.observed_parameter_count = summary.parameter_count;
  r.expected_quantization = known.expected_quantization;
  r.observed_quantization = summary.quantization;
  return r;
}

// All four must be equal exactly; the string comparisons are case-sensitive, so "q4_0" against
// "Q4_0" is a mismatch.
bool model_identity_matches(const ModelInspectionReport& r) {
  return r.expected_bytes == r.observed_bytes && r.expected_architecture == r.observed_architecture &&
         r.expected_parameter_count == r.observed_parameter_count &&
         r.expected_quantization == r.observed_quantization;
}

std::expected<LocalAssetInspection, AssetError> inspect_local_assets(const ProvisioningConfig& config,
                                                                     const LocalAssetPaths& paths) {
  using Kind = AssetError::Kind;
  // Paths and the executable's file name are validated before anything is executed or read.
  auto server = resolve_asset_path(std::filesystem::path(paths.llama_server_path), "llama-server executable");
  if (!server) return std::unexpected(server.error());
  const std::string server_name = server->filename().native();
  if (!text::is_valid_utf8(server_name)) return std::unexpected(AssetError{.kind = Kind::ServerNameNotUtf8});
  // Only an executable whose file name equals kLlamaServerFileName, ignoring ASCII case, is ever
  // run.
  if (!text::equals_ignoring_ascii_case(server_name, kLlamaServerFileName)) {
    return std::unexpected(AssetError{.kind = Kind::NotLlamaServer});
  }
  auto model = check_gguf_model_path(std::filesystem::path(paths.model_path));
  if (!model) return std::unexpected(model.error());

  // The three queries run in this order and the first failure returns at once, so the later ones
  // are not run.
  auto version = run_llama_server_query(config, *server, "--version");
  if (!version) return std::unexpected(version.error());
  auto help = run_llama_server_query(config, *server, "--help");
  if (!help) return std::unexpected(help.error());
  auto devices = run_llama_server_query(config, *server, "--list-devices");
  if (!devices) return std::unexpected(devices.error());

  auto summary = read_gguf_summary(*model);
  if (!summary) return std::unexpected(AssetError{.kind = Kind::GgufUnreadable, .gguf = summary.error()});
  // observedBytes comes from the file system's size for the model, not from anything in the GGUF
  // data.
  auto model_status = platform::status_of(*model);
  if (!model_status) {
    return std::unexpected(AssetError{.kind = Kind::ModelStatus, .error_code = model_status.error().code});
  }

  LocalAssetInspection inspection;
  inspection.model = build_external_model_report(known_local_model(config), path_display_text(*model),
                                                 model_status->size, *summary);
  // The executable is hashed only after the model has been read; a hash failure discards the model
  // report built so far.
  auto digest = sha256_file_hex(*server);
  if (!digest) return std::unexpected(AssetError{.kind = Kind::ServerHash, .error_code = digest.error().code});
  inspection.llama_server_path = path_display_text(*server);
  inspection.llama_server_sha256 = std::move(*digest);
  inspection.runtime_version = first_nonblank_line(*version);
  inspection.available_devices = parse_available_devices(*devices);
  inspection.capabilities = parse_runtime_capabilities(*help);
  inspection.identity_matches = model_identity_matches(inspection.model);
  // Set unconditionally for this inspection, whichever paths were given.
  inspection.externally_managed = true;
  return inspection;
}

std::expected<LocalAssetInspection, AssetError> inspect_known_local_assets(const ProvisioningConfig& config) {
  const KnownLocalModel known = known_local_model(config);
  // Starts from the known model's legacy paths and switches each one separately to the managed
  // copy under the data directory when that copy is a regular file, so the server may come from
  // one place and the model from the other.
  std::filesystem::path server = known.legacy_server_path;
  std::filesystem::path model = known.legacy_model_path;
  // When the configuration paths cannot be resolved, both legacy paths are used unchanged.
  if (auto paths = config::resolve_configuration_paths(config.app_data_base)) {
    const auto managed_server = paths->data_directory / "runtime" / kRuntimeDirectoryName / kLlamaServerFileName;
    const auto managed_model = paths->data_directory / "models" / kModelDirectoryName / known.display_name;
    if (names_regular_file(managed_server)) server = managed_server;
    if (names_regular_file(managed_model)) model = managed_model;
  }
  return inspect_local_assets(config, LocalAssetPaths{server.native(), model.native()});
}

}  // namespace tolmak::provisioning
