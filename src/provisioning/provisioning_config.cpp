/*
 * Derives values from a ProvisioningConfig: the embedded manifest text rendered from its manifest,
 * the legacy candidate path kept in step with legacy_root, and the KnownLocalModel record that
 * inspection compares against.
 */
#include "provisioning/provisioning_config.hpp"

namespace tolmak::provisioning {

std::string embedded_manifest_text(const ProvisioningConfig& config) { return render_manifest_text(config.manifest); }

// Assigning legacy_root directly would leave the manifest's candidate path pointing at the old
// folder, so both are set here together.
void set_legacy_root(ProvisioningConfig& config, std::string root) {
  config.legacy_root = std::move(root);
  // The layout root/kModelDirectoryName/kModelFileName is the same one known_local_model uses for
  // legacy_model_path.
  config.manifest.legacy_read_only_candidate.path =
      (std::filesystem::path(config.legacy_root) / kModelDirectoryName / kModelFileName).string();
}

KnownLocalModel known_local_model(const ProvisioningConfig& config) {
  const ModelManifest& model = config.manifest.model;
  KnownLocalModel k;
  k.display_name = std::string(kModelFileName);
  k.model_id = model.model_id;
  k.expected_architecture = model.expected_architecture;
  k.expected_quantization = model.expected_quantization;
  k.expected_bytes = model.artifact.bytes;
  k.expected_parameter_count = model.expected_parameter_count;
  const std::filesystem::path root(config.legacy_root);
  k.legacy_server_path = root / "llama-bin" / kLlamaServerFileName;
  k.legacy_model_path = root / kModelDirectoryName / kModelFileName;
  return k;
}

}  // namespace tolmak::provisioning
