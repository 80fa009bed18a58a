// ProvisioningConfig: every fixed value provisioning works with, in one
// record: the built-in asset identity (from which the embedded manifest text
// is rendered), the released server's digest, the legacy installation's
// folder, the trust store of downloads, the time limits, the free-space probe,
// where the per-user data base comes from, and the clock. The product uses production_provisioning_config(); tests
// build their own. Plain value, cheap to copy; the clock it points to must
// outlive it (the system clock always does).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "platform/data_dir.hpp"
#include "provisioning/asset_manifest.hpp"

namespace tolmak::provisioning {

// Free bytes on the disk that holds a path; nullopt when no disk matches.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct ProvisioningConfig {
  OnlineAssetsManifest manifest;    // the built-in asset identity
  std::string llama_server_sha256;  // digest of the released llama-server of this build
  std::string legacy_root;          // the older sibling installation's folder, read only
  std::optional<std::filesystem::path> ca_file;  // PEM trust store of downloads; none = the system's
  std::chrono::milliseconds stall_timeout{60'000};  // a download that receives no byte this long fails
  std::chrono::milliseconds probe_timeout{60'000};  // limit of each run of the server program
  FreeSpaceProbe free_space;        // available_disk_space unless replaced
  platform::AppDataBaseSource app_data_base;  // asked on every use; the product's is the platform's
  const Clock* clock = &system_clock();
};

// The values this build ships with. The digests and the model publisher come
// from the build's configuration; without them the manifest fails validation.
ProvisioningConfig production_provisioning_config();

// The embedded manifest text of this configuration.
std::string embedded_manifest_text(const ProvisioningConfig& config);

// Sets the legacy folder and the manifest's legacy candidate path with it.
void set_legacy_root(ProvisioningConfig& config, std::string root);

// The model the system is built for, as the inspection compares it.
struct KnownLocalModel {
  std::string display_name;  // the file name
  std::string model_id;
  std::string expected_architecture;
  std::string expected_quantization;
  std::uint64_t expected_bytes = 0;
  std::uint64_t expected_parameter_count = 0;
  std::filesystem::path legacy_server_path;
  std::filesystem::path legacy_model_path;
};

KnownLocalModel known_local_model(const ProvisioningConfig& config);

inline constexpr std::string_view kModelFileName = "Tolmak3.8-27B-UD-Q4_K_XL.gguf";
inline constexpr std::string_view kModelDirectoryName = "tolmak3.8-27b";
inline constexpr std::string_view kRuntimeDirectoryName = "b10448-cuda12.4";
inline constexpr std::string_view kLlamaServerFileName = "llama-server.exe";

}  // namespace tolmak::provisioning
