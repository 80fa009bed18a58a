#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_format.hpp"
#include "config/settings_store.hpp"
#include "platform/file_faults.hpp"
#include "config/support/config_fixture.hpp"
#include "platform/support/scoped_env.hpp"

namespace tolmak::config {
namespace {

namespace fs = std::filesystem;
using testing::make_connection;
using testing::make_key_record;
using testing::read_file;
using testing::write_file;
using Kind = ConfigurationStoreErrorKind;

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() : paths_(*configuration_paths_from_data_dir(dir_.path() / "TolmakLocalGateway")) {}

  LocalConfiguration sample() const {
    LocalConfiguration c;
    c.api_keys = {make_key_record("key-a", "Work", {9, 8, 7})};
    c.connections = {make_connection("conn-1")};
    c.connections[0].apiKeyId = "key-a";
    return c;
  }

  std::string serialized(const LocalConfiguration& c) const {
    return *serialize_wire(build_configuration_file(c, "com.local.tolmak.gateway"));
  }

  testing::TempDir dir_;
  ConfigurationPaths paths_;
};

TEST_F(SettingsStoreTest, MissingFileReadsEmptyAndCreatesNothing) {
  auto read = read_configuration(paths_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, LocalConfiguration{});
  EXPECT_FALSE(fs::exists(paths_.data_directory));
}

TEST_F(SettingsStoreTest, FirstSaveCreatesPrivateDirectoryAndFile) {
  ASSERT_TRUE(save_configuration(paths_, LocalConfiguration{}));
  EXPECT_EQ(read_file(paths_.settings_file),
            "{\n  \"schemaVersion\": 1,\n  \"productIdentifier\": \"com.local.tolmak.gateway\",\n"
            "  \"connections\": [],\n  \"apiKeys\": []\n}");
  struct stat st{};
  ASSERT_EQ(::stat(paths_.settings_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.config_directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(paths_.temporary_file));
}

TEST_F(SettingsStoreTest, SaveThenReadGivesTheSameConfiguration) {
  ASSERT_TRUE(save_configuration(paths_, sample()));
  auto read = read_configuration(paths_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample());
  EXPECT_EQ(read_file(paths_.settings_file), serialized(sample()));
}

TEST_F(SettingsStoreTest, InvalidConfigurationIsRefusedBeforeTouchingTheDisk) {
  LocalConfiguration bad = sample();
  bad.connections[0].apiKeyId = "key-missing";
  auto saved = save_configuration(paths_, bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), store_schema_error(schema_error(SchemaErrorKind::UnknownApiKeyReference)));
  EXPECT_FALSE(fs::exists(paths_.data_directory));
}

TEST_F(SettingsStoreTest, SizeLimitIsExactlyFourMebibytes) {
  const std::string text = serialized(sample());
  write_file(paths_.settings_file, text + std::string(4194304 - text.size(), ' '));
  auto read = read_configuration(paths_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sample());
  ASSERT_TRUE(save_configuration(paths_, sample()));

  write_file(paths_.settings_file, text + std::string(4194305 - text.size(), ' '));
  EXPECT_EQ(read_configuration(paths_).error().kind, Kind::InvalidConfigurationFile);
  EXPECT_EQ(save_configuration(paths_, sample()).error().kind, Kind::InvalidExistingConfiguration);
}

TEST_F(SettingsStoreTest, OversizedConfigurationLeavesTheFileAlone) {
  ASSERT_TRUE(save_configuration(paths_, sample()));
  const std::string before = read_file(paths_.settings_file);
  LocalConfiguration big = sample();
  big.api_keys[0].protectedSecret.assign(1048576, 255);  // about 11 bytes a line once written
  EXPECT_EQ(save_configuration(paths_, big).error().kind, Kind::ConfigurationTooLarge);
  EXPECT_EQ(read_file(paths_.settings_file), before);
  EXPECT_FALSE(fs::exists(paths_.temporary_file));
}

struct EntryCase {
  std::string name;
  void (*plant)(const ConfigurationPaths&);
  std::optional<Kind> read_error;  // nullopt: the read succeeds
  Kind save_error;
};

TEST_F(SettingsStoreTest, RefusesWhatIsNotASettingsFile) {
  const std::vector<EntryCase> cases = {
      {"folder as settings file", [](const ConfigurationPaths& p) { fs::create_directories(p.settings_file); },
       Kind::InvalidConfigurationFile, Kind::InvalidExistingConfiguration},
      {"link to a valid settings file",
       [](const ConfigurationPaths& p) {
         fs::create_directories(p.config_directory);
         write_file(p.config_directory / "real.json", *serialize_wire(build_configuration_file({}, "com.local.tolmak.gateway")));
         fs::create_symlink("real.json", p.settings_file);
       },
       Kind::InvalidConfigurationFile, Kind::InvalidExistingConfiguration},
      {"dangling link as settings file",
       [](const ConfigurationPaths& p) {
         fs::create_directories(p.config_directory);
         fs::create_symlink("missing.json", p.settings_file);
       },
       Kind::InvalidConfigurationFile, Kind::InvalidExistingConfiguration},
      {"not JSON", [](const ConfigurationPaths& p) { write_file(p.settings_file, "{"); }, Kind::InvalidConfigurationFile,
       Kind::InvalidExistingConfiguration},
      {"schema version 2",
       [](const ConfigurationPaths& p) {
         write_file(p.settings_file,
                    R"({"schemaVersion":2,"productIdentifier":"com.local.tolmak.gateway","connections":[],"apiKeys":[]})");
       },
       Kind::Schema, Kind::InvalidExistingConfiguration},
      {"file named config", [](const ConfigurationPaths& p) { write_file(p.config_directory, "x"); }, std::nullopt,
       Kind::UnsafeConfigurationDirectory},
      {"link as config folder",
       [](const ConfigurationPaths& p) {
         fs::create_directories(p.data_directory / "elsewhere");
         fs::create_symlink("elsewhere", p.config_directory);
       },
       std::nullopt, Kind::UnsafeConfigurationDirectory},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto paths = *configuration_paths_from_data_dir(dir.path() / "TolmakLocalGateway");
    c.plant(paths);
    auto read = read_configuration(paths);
    if (c.read_error) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, *c.read_error) << c.name;
    } else {
      EXPECT_TRUE(read) << c.name;
    }
    auto saved = save_configuration(paths, sample());
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind, c.save_error) << c.name;
  }
}

TEST_F(SettingsStoreTest, SchemaFailureOnReadCarriesTheSchemaKind) {
  write_file(paths_.settings_file,
             R"({"schemaVersion":2,"productIdentifier":"com.local.tolmak.gateway","connections":[],"apiKeys":[]})");
  EXPECT_EQ(read_configuration(paths_).error(),
            store_schema_error(schema_error(SchemaErrorKind::UnsupportedSchemaVersion)));
}

TEST_F(SettingsStoreTest, StaleRegularTemporaryFileIsReplaced) {
  ASSERT_TRUE(save_configuration(paths_, LocalConfiguration{}));
  write_file(paths_.temporary_file, "half-written");
  EXPECT_TRUE(read_configuration(paths_));
  ASSERT_TRUE(save_configuration(paths_, sample()));
  EXPECT_EQ(read_file(paths_.settings_file), serialized(sample()));
  EXPECT_FALSE(fs::exists(paths_.temporary_file));
}

TEST_F(SettingsStoreTest, TemporaryFolderOrLinkRefusesEverySaveAndStays) {
  ASSERT_TRUE(save_configuration(paths_, LocalConfiguration{}));
  const std::string before = read_file(paths_.settings_file);
  for (bool as_link : {false, true}) {
    if (as_link) {
      fs::remove_all(paths_.temporary_file);
      fs::create_symlink("elsewhere", paths_.temporary_file);
    } else {
      fs::create_directories(paths_.temporary_file);
    }
    EXPECT_TRUE(read_configuration(paths_));
    EXPECT_EQ(save_configuration(paths_, sample()).error().kind, Kind::TemporaryFileExists);
    EXPECT_EQ(save_configuration(paths_, sample()).error().kind, Kind::TemporaryFileExists);
    EXPECT_TRUE(fs::exists(fs::symlink_status(paths_.temporary_file)));
    EXPECT_EQ(read_file(paths_.settings_file), before);
  }
}

struct FaultCase {
  platform::FileOperation operation;
  std::string_view context;
};

TEST_F(SettingsStoreTest, FailedStepLeavesOldFileByteIdenticalAndNoTemporaryFile) {
  const std::vector<FaultCase> cases = {
      {platform::FileOperation::Create, io_context::kCreateTemporaryFile},
      {platform::FileOperation::Write, io_context::kWriteTemporaryFile},
      {platform::FileOperation::Sync, io_context::kWriteTemporaryFile},
      {platform::FileOperation::Close, io_context::kWriteTemporaryFile},
      {platform::FileOperation::Rename, io_context::kReplaceConfiguration},
  };
  ASSERT_TRUE(save_configuration(paths_, LocalConfiguration{}));
  const std::string before = read_file(paths_.settings_file);
  for (const auto& c : cases) {
    platform::ScopedFileFault fault({c.operation, ENOSPC});
    auto saved = save_configuration(paths_, sample());
    EXPECT_TRUE(fault.fired()) << c.context;
    ASSERT_FALSE(saved) << c.context;
    EXPECT_EQ(saved.error(), store_io_error(ENOSPC, c.context));
    EXPECT_EQ(read_file(paths_.settings_file), before) << c.context;
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.temporary_file))) << c.context;
  }
  // Nothing stuck: the next save goes through.
  ASSERT_TRUE(save_configuration(paths_, sample()));
  EXPECT_EQ(read_file(paths_.settings_file), serialized(sample()));
}

// Once the rename has put the new file in place, the save has happened: a
// failing folder sync must not make the caller report a lost change.
TEST_F(SettingsStoreTest, FailedFolderSyncAfterTheRenameIsASuccessfulSave) {
  ASSERT_TRUE(save_configuration(paths_, LocalConfiguration{}));
  platform::ScopedFileFault fault({platform::FileOperation::SyncDirectory, EIO});
  auto saved = save_configuration(paths_, sample());
  EXPECT_TRUE(fault.fired());
  EXPECT_TRUE(saved.has_value());
  EXPECT_EQ(read_file(paths_.settings_file), serialized(sample()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.temporary_file)));
}

TEST(ConnectionRemoval, RemovesEveryMatchKeepingOrder) {
  LocalConfiguration c;
  c.connections = {make_connection("a"), make_connection("b"), make_connection("a"), make_connection("c")};
  remove_connections_by_id(c, "a");
  ASSERT_EQ(c.connections.size(), 2u);
  EXPECT_EQ(c.connections[0].id, "b");
  EXPECT_EQ(c.connections[1].id, "c");
  remove_connections_by_id(c, "zz");
  EXPECT_EQ(c.connections.size(), 2u);
}

struct PathCase {
  std::string data_directory;
  std::optional<Kind> error;
};

TEST(ConfigurationPathsTest, ChecksAbsoluteThenParentComponents) {
  const std::vector<PathCase> cases = {
      {"/home/u/.local/share/TolmakLocalGateway", std::nullopt},
      {"/home/u/./share//TolmakLocalGateway", std::nullopt},
      {"/home/u/..data/TolmakLocalGateway", std::nullopt},
      {"", Kind::DataDirectoryNotAbsolute},
      {"TolmakLocalGateway", Kind::DataDirectoryNotAbsolute},
      {"relative/../TolmakLocalGateway", Kind::DataDirectoryNotAbsolute},
      {"/home/../etc/TolmakLocalGateway", Kind::DataDirectoryHasParentComponent},
      {"/home/u/..", Kind::DataDirectoryHasParentComponent},
  };
  for (const auto& c : cases) {
    auto paths = configuration_paths_from_data_dir(c.data_directory);
    if (c.error) {
      ASSERT_FALSE(paths) << c.data_directory;
      EXPECT_EQ(paths.error().kind, *c.error) << c.data_directory;
    } else {
      ASSERT_TRUE(paths) << c.data_directory;
      EXPECT_EQ(paths->config_directory, fs::path(c.data_directory) / "config");
      EXPECT_EQ(paths->settings_file, fs::path(c.data_directory) / "config" / "settings.v1.json");
      EXPECT_EQ(paths->temporary_file, fs::path(c.data_directory) / "config" / "settings.v1.json.tmp");
    }
  }
}

TEST(ConfigurationPathsTest, ResolvesFromTheEnvironmentOnEveryCall) {
  platform::testing::ScopedEnv env;
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> data_directory;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"/data/share", "/home/u", "/data/share/TolmakLocalGateway", std::nullopt},
      {"/data/share/", nullptr, "/data/share/TolmakLocalGateway", std::nullopt},
      {nullptr, "/home/u", "/home/u/.local/share/TolmakLocalGateway", std::nullopt},
      {"", "/home/u", "/home/u/.local/share/TolmakLocalGateway", std::nullopt},
      {nullptr, nullptr, std::nullopt, Kind::LocalAppDataUnavailable},
      {"", nullptr, std::nullopt, Kind::LocalAppDataUnavailable},
      // Set but empty is not absent: the joined path is relative.
      {nullptr, "", std::nullopt, Kind::DataDirectoryNotAbsolute},
      {"relative/share", nullptr, std::nullopt, Kind::DataDirectoryNotAbsolute},
      {nullptr, "home-relative", std::nullopt, Kind::DataDirectoryNotAbsolute},
      {"/data/../share", nullptr, std::nullopt, Kind::DataDirectoryHasParentComponent},
      {"/missing/folder", nullptr, "/missing/folder/TolmakLocalGateway", std::nullopt},
  };
  for (const auto& c : cases) {
    env.set("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    env.set("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    auto paths = resolve_configuration_paths();
    if (c.error) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().kind, *c.error);
    } else {
      ASSERT_TRUE(paths);
      EXPECT_EQ(paths->data_directory.string(), *c.data_directory);
    }
  }
}

}  // namespace
}  // namespace tolmak::config
