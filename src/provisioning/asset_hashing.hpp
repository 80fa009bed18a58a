// Checks of user-named asset paths and the two hashing commands.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "provisioning/asset_error.hpp"
#include "provisioning/provisioning_config.hpp"

namespace tolmak::provisioning {

// The canonical path of an existing regular file, or PathNotAbsolute /
// PathUnresolvable / NotRegularFile carrying `label`.
std::expected<std::filesystem::path, AssetError> resolve_asset_path(const std::filesystem::path& path,
                                                                    std::string_view label);

// resolve_asset_path with the label "GGUF model", then a "gguf" extension in any ASCII case.
std::expected<std::filesystem::path, AssetError> check_gguf_model_path(const std::filesystem::path& path);

// A path as text: its bytes, invalid UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

struct Sha256Report {
  std::string path;  // display text of the canonical path
  std::string algorithm = "SHA-256";
  std::string sha256;
};

json::Ordered to_json(const Sha256Report& report);

std::expected<Sha256Report, AssetError> calculate_local_gguf_sha256(std::string_view path);
// The same on the legacy installation's model file.
std::expected<Sha256Report, AssetError> calculate_known_local_model_sha256(const ProvisioningConfig& config);

}  // namespace tolmak::provisioning
