#include "config/settings_store.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "config/constants.hpp"
#include "config/settings_format.hpp"
#include "config/settings_validation.hpp"
#include "platform/files.hpp"

namespace tolmak::config {
namespace {

using Kind = ConfigurationStoreErrorKind;
using platform::EntryKind;

// Reads and checks a settings file already known to be a regular file of
// acceptable size. `unreadable` is the kind for a file that is not a valid
// settings record; `read_context` names the read step.
std::expected<LocalConfiguration, ConfigurationStoreError> load_settings(const std::filesystem::path& file,
                                                                         Kind unreadable, std::string_view read_context,
                                                                         bool report_schema) {
  auto bytes = platform::read_file_limited(file, kMaxSettingsBytes);
  if (!bytes) {
    // The file grew past the limit between the inspection and the read.
    if (bytes.error().code == EFBIG) return std::unexpected(store_error(unreadable));
    return std::unexpected(store_io_error(bytes.error().code, read_context));
  }
  auto wire = parse_wire(*bytes);
  if (!wire) return std::unexpected(store_error(unreadable));
  auto configuration = validate_configuration_file(std::move(*wire), kProductIdentifier);
  if (!configuration) {
    if (report_schema) return std::unexpected(store_schema_error(configuration.error()));
    return std::unexpected(store_error(unreadable));
  }
  return std::move(*configuration);
}

}  // namespace

std::expected<LocalConfiguration, ConfigurationStoreError> read_configuration(const ConfigurationPaths& paths) {
  auto entry = platform::inspect_entry(paths.settings_file);
  if (!entry) return std::unexpected(store_io_error(entry.error().code, io_context::kInspectConfiguration));
  if (entry->kind == EntryKind::Missing) return LocalConfiguration{};
  if (entry->kind != EntryKind::Regular || entry->size > kMaxSettingsBytes) {
    return std::unexpected(store_error(Kind::InvalidConfigurationFile));
  }
  return load_settings(paths.settings_file, Kind::InvalidConfigurationFile, io_context::kReadConfiguration, true);
}

namespace {

std::expected<void, ConfigurationStoreError> save(const ConfigurationPaths& paths,
                                                  const LocalConfiguration& configuration, bool read_existing) {
  if (auto valid = validate_configuration(configuration); !valid) {
    return std::unexpected(store_schema_error(valid.error()));
  }

  auto dir = platform::inspect_entry(paths.config_directory);
  if (!dir) return std::unexpected(store_io_error(dir.error().code, io_context::kInspectConfigurationDirectory));
  if (dir->kind == EntryKind::Missing) {
    if (auto made = platform::create_directories(paths.config_directory, 0700); !made) {
      return std::unexpected(store_io_error(made.error().code, io_context::kCreateConfigurationDirectory));
    }
  } else if (dir->kind != EntryKind::Directory) {
    return std::unexpected(store_error(Kind::UnsafeConfigurationDirectory));
  }

  auto existing = platform::inspect_entry(paths.settings_file);
  if (!existing) return std::unexpected(store_io_error(existing.error().code, io_context::kInspectExistingConfiguration));
  if (existing->kind != EntryKind::Missing) {
    if (existing->kind != EntryKind::Regular || existing->size > kMaxSettingsBytes) {
      return std::unexpected(store_error(Kind::InvalidExistingConfiguration));
    }
  }
  if (read_existing && existing->kind != EntryKind::Missing) {
    auto loaded = load_settings(paths.settings_file, Kind::InvalidExistingConfiguration,
                                io_context::kReadExistingConfiguration, false);
    if (!loaded) return std::unexpected(loaded.error());
  }

  if (auto leftover = platform::inspect_entry(paths.temporary_file); leftover && leftover->kind != EntryKind::Missing) {
    // Only a regular file can be a stale write of ours; anything else stays and refuses.
    if (leftover->kind != EntryKind::Regular || !platform::remove_file(paths.temporary_file)) {
      return std::unexpected(store_error(Kind::TemporaryFileExists));
    }
  }

  auto text = serialize_wire(build_configuration_file(configuration, kProductIdentifier));
  if (!text) return std::unexpected(store_error(Kind::SerializationFailed));
  if (text->size() > kMaxSettingsBytes) return std::unexpected(store_error(Kind::ConfigurationTooLarge));

  if (auto written = write_configuration_temp_file(paths.temporary_file, *text); !written) return written;
  return replace_configuration_file(paths.temporary_file, paths.settings_file);
}

}  // namespace

std::expected<void, ConfigurationStoreError> save_configuration(const ConfigurationPaths& paths,
                                                                const LocalConfiguration& configuration) {
  return save(paths, configuration, true);
}

std::expected<void, ConfigurationStoreError> save_configuration_after_read(const ConfigurationPaths& paths,
                                                                           const LocalConfiguration& configuration) {
  return save(paths, configuration, false);
}

std::expected<void, ConfigurationStoreError> write_configuration_temp_file(const std::filesystem::path& temporary_file,
                                                                           std::string_view bytes) {
  auto file = platform::create_new_file(temporary_file, 0600);
  // Whatever is in the way is not ours: leave it.
  if (!file) return std::unexpected(store_io_error(file.error().code, io_context::kCreateTemporaryFile));

  auto step = file->write_all(bytes);
  if (step) step = file->sync();
  if (step) step = file->close();
  if (!step) {
    const int code = step.error().code;
    file = platform::FileHandle{};  // closes it if still open
    (void)platform::remove_file(temporary_file);
    return std::unexpected(store_io_error(code, io_context::kWriteTemporaryFile));
  }
  return {};
}

std::expected<void, ConfigurationStoreError> replace_configuration_file(const std::filesystem::path& temporary_file,
                                                                        const std::filesystem::path& settings_file) {
  if (auto moved = platform::rename_replacing(temporary_file, settings_file); !moved) {
    (void)platform::remove_file(temporary_file);
    return std::unexpected(store_io_error(moved.error().code, io_context::kReplaceConfiguration));
  }
  // The complete, flushed file is in place and every later read sees it: the
  // change is made. A failed folder sync only means the rename might not
  // survive a power loss; reporting it as a failed save would have the user
  // redo a change that already happened (and, say, generate a second key).
  (void)platform::sync_directory(settings_file.parent_path());
  return {};
}

Wire build_configuration_file(const LocalConfiguration& configuration, std::string_view product_identifier) {
  return Wire{kSchemaVersion, std::string(product_identifier), configuration.connections, configuration.api_keys};
}

void remove_connections_by_id(LocalConfiguration& configuration, std::string_view id) {
  std::erase_if(configuration.connections, [&](const ConnectionConfig& c) { return c.id == id; });
}

void push_api_key_record(LocalConfiguration& configuration, EncryptedApiKeyRecord record) {
  configuration.api_keys.push_back(std::move(record));
}

}  // namespace tolmak::config
