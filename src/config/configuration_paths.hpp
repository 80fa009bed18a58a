// The product data directory and the three paths of the settings store.
// Resolved afresh on every call from the platform's per-user data base
// (stands in for %LOCALAPPDATA%); nothing is created or inspected on disk.
#pragma once

#include <expected>
#include <filesystem>

#include "config/errors.hpp"
#include "platform/data_dir.hpp"

namespace tolmak::config {

struct ConfigurationPaths {
  std::filesystem::path data_directory;    // <base>/TolmakLocalGateway, absolute, no ".."
  std::filesystem::path config_directory;  // data_directory/config
  std::filesystem::path settings_file;     // config_directory/settings.v1.json
  std::filesystem::path temporary_file;    // config_directory/settings.v1.json.tmp
};

// LocalAppDataUnavailable when the platform has no base folder;
// DataDirectoryNotAbsolute / DataDirectoryHasParentComponent from the checks below.
std::expected<ConfigurationPaths, ConfigurationStoreError> resolve_configuration_paths();

// The same with the base asked of `data_base` (once per call).
std::expected<ConfigurationPaths, ConfigurationStoreError> resolve_configuration_paths(
    const platform::AppDataBaseSource& data_base);

// Checks a candidate data directory (absolute, no ".." component, in that
// order) and builds the other three paths.
std::expected<ConfigurationPaths, ConfigurationStoreError> configuration_paths_from_data_dir(
    std::filesystem::path data_directory);

}  // namespace tolmak::config
