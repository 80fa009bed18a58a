// Inspection of one llama-server and GGUF model pair, changing nothing: the
// server's digest, version line, devices and options, and how the model
// compares with the known model. The runtime supervision and the gateway's
// start rely on every field and text of the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "provisioning/asset_error.hpp"
#include "provisioning/gguf.hpp"
#include "provisioning/provisioning_config.hpp"
#include "provisioning/runtime_capabilities.hpp"

namespace tolmak::provisioning {

struct LocalAssetPaths {
  std::string llama_server_path;
  std::string model_path;
};

RuntimeCapabilities parse_runtime_capabilities(std::string_view help_output);

struct ModelInspectionReport {
  std::uint32_t schema_version = 1;
  std::string model_id;
  std::string display_name;
  std::string external_path;
  std::string ownership = "external-read-only";
  std::uint64_t expected_bytes = 0;
  std::uint64_t observed_bytes = 0;
  std::string expected_architecture;
  std::string observed_architecture;
  std::uint64_t expected_parameter_count = 0;
  std::uint64_t observed_parameter_count = 0;
  std::string expected_quantization;
  std::string observed_quantization;
  // sha256, sourceRepository and license are always null; sha256Verification
  // is always "pending-local-hash".
};

struct LocalAssetInspection {
  std::string llama_server_path;
  std::string llama_server_sha256;
  std::string runtime_version;
  std::vector<std::string> available_devices;
  RuntimeCapabilities capabilities;
  ModelInspectionReport model;
  bool identity_matches = false;
  bool externally_managed = true;
};

json::Ordered to_json(const RuntimeCapabilities& capabilities);
json::Ordered to_json(const ModelInspectionReport& report);
json::Ordered to_json(const LocalAssetInspection& inspection);

// Runs the server with exactly one argument (stdin empty, both outputs
// captured, config.probe_timeout, 16 MiB per stream). The output text is
// stdout, a line feed, stderr, each decoded lossily as UTF-8; a failure is
// ServerQuery with the argument.
std::expected<std::string, AssetError> run_llama_server_query(const ProvisioningConfig& config,
                                                               const std::filesystem::path& executable,
                                                               std::string_view argument);

// Lines split at LF (a CR before it dropped), trimmed of Unicode white space.
std::string first_nonblank_line(std::string_view output);
std::vector<std::string> parse_available_devices(std::string_view output);

ModelInspectionReport build_external_model_report(const KnownLocalModel& known, std::string external_path,
                                                  std::uint64_t observed_bytes, const GgufSummary& summary);
bool model_identity_matches(const ModelInspectionReport& report);

std::expected<LocalAssetInspection, AssetError> inspect_local_assets(const ProvisioningConfig& config,
                                                                     const LocalAssetPaths& paths);
// The installed pair where present (each file chosen on its own), else the
// legacy installation's; the legacy pair when the data directory is unavailable.
std::expected<LocalAssetInspection, AssetError> inspect_known_local_assets(const ProvisioningConfig& config);

}  // namespace tolmak::provisioning
