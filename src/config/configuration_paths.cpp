/*
 * Derives the settings store paths from the per-user data base. The base plus the product
 * directory name must be absolute and free of ".." components before the config directory,
 * settings file and temporary file are built under it.
 */
#include "config/configuration_paths.hpp"

#include <string>
#include <string_view>

#include "config/constants.hpp"
#include "platform/data_dir.hpp"

namespace tolmak::config {
namespace {

// Splits on '/' only and compares whole components, so "a/../b" is true while "a/..b" and "..."
// are false; pos <= size lets a trailing empty component be visited.
bool has_parent_component(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return true;
    pos = next + 1;
  }
  return false;
}

}  // namespace

std::expected<ConfigurationPaths, ConfigurationStoreError> resolve_configuration_paths() {
  return resolve_configuration_paths(platform::local_app_data_base);
}

std::expected<ConfigurationPaths, ConfigurationStoreError> resolve_configuration_paths(
    const platform::AppDataBaseSource& data_base) {
  const std::optional<std::string> base = platform::read_app_data_base(data_base);
  if (!base) return std::unexpected(store_error(ConfigurationStoreErrorKind::LocalAppDataUnavailable));
  // path("")/"x" is the relative "x"; a base ending in "/" gets no second separator.
  return configuration_paths_from_data_dir(std::filesystem::path(*base) / kDataDirectoryName);
}

std::expected<ConfigurationPaths, ConfigurationStoreError> configuration_paths_from_data_dir(
    std::filesystem::path data_directory) {
  const std::string& text = data_directory.native();
  // Absolute means the native text starts with '/', so relative results, such as the one from an
  // empty base, stop here before the parent check.
  if (text.empty() || text.front() != '/') {
    return std::unexpected(store_error(ConfigurationStoreErrorKind::DataDirectoryNotAbsolute));
  }
  if (has_parent_component(text)) {
    return std::unexpected(store_error(ConfigurationStoreErrorKind::DataDirectoryHasParentComponent));
  }
  ConfigurationPaths paths;
  // The derived paths are built before data_directory is moved from below.
  paths.config_directory = data_directory / kConfigDirectoryName;
  paths.settings_file = paths.config_directory / kSettingsFileName;
  paths.temporary_file = paths.config_directory / kTemporarySettingsFileName;
  paths.data_directory = std::move(data_directory);
  return paths;
}

}  // namespace tolmak::config
