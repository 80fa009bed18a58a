// Reading and atomically saving settings.v1.json. Neither function takes a
// lock: every read-modify-save runs inside the configuration transaction
// (transaction_mutex.hpp). A failed save leaves the settings file as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "config/configuration_paths.hpp"
#include "config/errors.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

// No settings file: an empty configuration, nothing created.
std::expected<LocalConfiguration, ConfigurationStoreError> read_configuration(const ConfigurationPaths& paths);

// Validates, checks the directory and the file already there, then writes
// settings.v1.json.tmp (created new, 0600), fsyncs it and renames it over the
// settings file (then fsyncs the folder; once the rename succeeded the save
// succeeded, whatever that sync says). A leftover regular temporary file
// is stale (every writer holds the transaction) and is removed first; a link
// or folder of that name refuses the save.
std::expected<void, ConfigurationStoreError> save_configuration(const ConfigurationPaths& paths,
                                                                const LocalConfiguration& configuration);

// The save of a transaction that read the settings file under the same locks
// a moment ago: that read already refused anything that is not a valid
// settings file, so the file is only inspected (links, folders and oversize
// files are still refused), not read and parsed again. Otherwise as
// save_configuration.
std::expected<void, ConfigurationStoreError> save_configuration_after_read(const ConfigurationPaths& paths,
                                                                           const LocalConfiguration& configuration);

// The steps of a save, exposed for tests.
std::expected<void, ConfigurationStoreError> write_configuration_temp_file(const std::filesystem::path& temporary_file,
                                                                           std::string_view bytes);
std::expected<void, ConfigurationStoreError> replace_configuration_file(const std::filesystem::path& temporary_file,
                                                                        const std::filesystem::path& settings_file);
Wire build_configuration_file(const LocalConfiguration& configuration, std::string_view product_identifier);

// Removes every connection with exactly this id, keeping the order of the rest.
void remove_connections_by_id(LocalConfiguration& configuration, std::string_view id);
void push_api_key_record(LocalConfiguration& configuration, EncryptedApiKeyRecord record);

}  // namespace tolmak::config
