/*
 * Builds the launch plan for the product's own server, refusing with a supervision reason at the
 * first failed check. The steps run in order: resolve the data directory, choose the installed
 * model or fall back to the legacy one, hash the runtime, inspect it, apply the identity gate,
 * check memory and free VRAM, validate the paths the inspection reports, and plan the launch with
 * the fixed product settings. Resource failures give InsufficientMemory; every other failure gives
 * SafetyCheckFailed.
 */
#include "supervision/product_launch_plan.hpp"

#include <algorithm>

#include "config/configuration_paths.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::supervision {
namespace {

constexpr std::uint64_t kMinimumAvailableMemoryGiB = 7;       // 7,516,192,768 bytes
// The VRAM threshold is counted in half-GiB units, 37 × 2^29 bytes, which is 18.5 GiB.
constexpr std::uint64_t kMinimumFreeVramHalfGiB = 37;         // 19,864,223,744 bytes

std::unexpected<RecoveryBlockedReason> safety() { return std::unexpected(RecoveryBlockedReason::SafetyCheckFailed); }
std::unexpected<RecoveryBlockedReason> memory() { return std::unexpected(RecoveryBlockedReason::InsufficientMemory); }

// Links followed; a folder or anything else than a file does not count.
bool names_regular_file(const std::filesystem::path& path) {
  // Any canonicalisation error simply means the path does not name a regular file.
  return canonicalize_checked_path(path, kModelLabel).has_value();
}

bool is_released_digest(std::string_view digest, std::string_view released) {
  // Only a 64-character digest can match, whatever the comparison does with other lengths; letter
  // case is ignored.
  return digest.size() == 64 && provisioning::digests_equal_ignoring_case(digest, released);
}

}  // namespace

bool passes_identity_gate(const provisioning::LocalAssetInspection& inspection, std::string_view expected_digest) {
  // All four checks must hold. The digest is checked again here against what the inspection itself
  // reports.
  return is_released_digest(inspection.llama_server_sha256, expected_digest) &&
         inspection.runtime_version == kExpectedRuntimeVersion && inspection.identity_matches &&
         runtime_reports_gpu_backend(inspection.capabilities.supports_gpu_layers, inspection.available_devices);
}

LaunchRequest product_launch_request(std::filesystem::path executable, std::filesystem::path model, std::string alias,
                                     provisioning::RuntimeCapabilities capabilities, std::uint16_t port) {
  LaunchRequest r;
  r.executable = std::move(executable);
  r.model = std::move(model);
  r.host = std::string(kRuntimeHost);
  r.alias = std::move(alias);
  r.context_size = 0;
  r.fit_minimum_context_size = kMinimumContextSize;
  r.gpu_layers = 999;
  r.port = port;
  r.parallel_slots = 2;
  r.uses_fit = true;
  r.uses_jinja = true;
  r.uses_flash_attention = true;
  r.disables_webui = false;
  r.uses_metrics = true;
  r.cache_type_k = KvCacheType::Q4_0;
  r.cache_type_v = KvCacheType::Q4_0;
  r.capabilities = capabilities;
  return r;
}

std::expected<LaunchPlan, RecoveryBlockedReason> plan_known_runtime_launch(
    const provisioning::ProvisioningConfig& config, const SupervisionSettings& settings,
    const MachineResourceProbe& probe_machine) {
  auto paths = config::resolve_configuration_paths(config.app_data_base);
  if (!paths) return safety();
  const std::filesystem::path& data = paths->data_directory;
  const std::filesystem::path managed_model =
      data / "models" / provisioning::kModelDirectoryName / provisioning::kModelFileName;
  // The installed model wins when it resolves to a regular file. Otherwise the legacy path is
  // taken without a check at this point, and the inspection judges it.
  const std::filesystem::path model =
      names_regular_file(managed_model) ? managed_model : provisioning::known_local_model(config).legacy_model_path;
  const std::filesystem::path runtime =
      data / "runtime" / provisioning::kRuntimeDirectoryName / provisioning::kLlamaServerFileName;

  // The inspection runs the runtime: only the released build may be run.
  auto digest = provisioning::sha256_file_hex(runtime);
  // A failure to hash the file is refused in the same way as a digest that does not match.
  if (!digest || !is_released_digest(*digest, config.llama_server_sha256)) return safety();
  auto inspection = provisioning::inspect_local_assets(config, {display_text(runtime), display_text(model)});
  if (!inspection) return safety();
  if (!passes_identity_gate(*inspection, config.llama_server_sha256)) return safety();

  const MachineResources machine = probe_machine();
  // Shifting right by 30 rounds down to whole GiB. 7,516,192,767 bytes gives 6 and is refused;
  // 7,516,192,768 bytes gives 7 and passes.
  if ((machine.available_memory_bytes >> 30) < kMinimumAvailableMemoryGiB) return memory();
  // No GPU figure at all counts as a memory refusal, not a safety one.
  if (machine.free_vram_bytes.empty()) return memory();
  // Only the single largest figure counts; free VRAM is not summed across GPUs. 20 GiB gives 40
  // half-GiB units and passes; 18 GiB gives 36 and is refused.
  const std::uint64_t largest_free = *std::max_element(machine.free_vram_bytes.begin(), machine.free_vram_bytes.end());
  if ((largest_free >> 29) < kMinimumFreeVramHalfGiB) return memory();

  // The paths launched come from the inspection's result, not from the paths chosen above.
  auto validated = validate_launch_paths(inspection->llama_server_path, inspection->model.external_path);
  if (!validated) return safety();
  auto plan = plan_launch(product_launch_request(std::move(validated->first), std::move(validated->second),
                                                 inspection->model.model_id, inspection->capabilities,
                                                 settings.runtime_port));
  // Any planning error is folded into SafetyCheckFailed, and its kind is lost.
  if (!plan) return safety();
  return std::move(*plan);
}

}  // namespace tolmak::supervision
