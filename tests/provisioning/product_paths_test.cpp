/*
 * Tests the product path helpers. These cover resolving the data directory from a base provider,
 * the fixed paths joined under it, and folder creation that stops at the first failure. They also
 * cover choosing the volume for a path by whole-component mount prefix, replacing one file with
 * another, and turning file times into nanoseconds since the epoch.
 */
#include "provisioning/product_paths.hpp"

#include <gtest/gtest.h>

#include "platform/support/temp_dir.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

TEST(ProductPaths, BaseRules) {
  struct Case {
    std::optional<std::string> base;
    std::string expected;  // data_directory, or the error's text
  };
  // Both an absent and an empty base report unavailable, and a relative base is refused. A
  // trailing slash is not doubled, and ".." is kept as written rather than resolved.
  const Case cases[] = {
      {std::nullopt, "LOCALAPPDATA is unavailable"},
      {"", "LOCALAPPDATA is unavailable"},
      {".local/share", "LOCALAPPDATA must be absolute"},  // what an empty HOME gives
      {"relative/dir", "LOCALAPPDATA must be absolute"},
      {"/d/", "/d/TolmakLocalGateway"},
      {"/d/../e", "/d/../e/TolmakLocalGateway"},
      {"/home/u/.local/share", "/home/u/.local/share/TolmakLocalGateway"},
  };
  for (const auto& c : cases) {
    // The provider is a callable that returns the optional base for each case.
    auto paths = resolve_product_paths([&] { return c.base; });
    EXPECT_EQ(paths ? paths->data_directory.string() : describe(paths.error()), c.expected);
  }
  // A null provider is treated like an absent base.
  EXPECT_EQ(resolve_product_paths(nullptr).error().kind, ProductPathError::Kind::BaseUnavailable);
}

TEST(ProductPaths, JoinedMembers) {
  auto p = product_paths_from_base("/u/share");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->downloads_directory, "/u/share/TolmakLocalGateway/downloads");
  EXPECT_EQ(p->runtime_downloads_directory, "/u/share/TolmakLocalGateway/downloads/runtime");
  EXPECT_EQ(p->model_downloads_directory, "/u/share/TolmakLocalGateway/downloads/models");
  EXPECT_EQ(p->runtime_directory, "/u/share/TolmakLocalGateway/runtime/b10448-cuda12.4");
  EXPECT_EQ(p->model_directory, "/u/share/TolmakLocalGateway/models/tolmak3.8-27b");
  EXPECT_EQ(p->model_file, "/u/share/TolmakLocalGateway/models/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf");
}

TEST(ProductPaths, CreateLeavesTheRuntimeFolderToTheInstaller) {
  platform::testing::TempDir dir;
  auto p = product_paths_from_base(dir.path().string());
  // Creates the download, model-download and model folders, but no runtime folder.
  ASSERT_TRUE(create_product_directories(*p).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(p->runtime_downloads_directory));
  EXPECT_TRUE(std::filesystem::is_directory(p->model_downloads_directory));
  EXPECT_TRUE(std::filesystem::is_directory(p->model_directory));
  EXPECT_FALSE(std::filesystem::exists(p->data_directory / "runtime"));

  // A file where the downloads folder belongs stops the creation there.
  platform::testing::TempDir other;
  auto q = product_paths_from_base(other.path().string());
  // A plain file sits where the downloads folder should be.
  testing::write_file(q->downloads_directory, "x");
  auto made = create_product_directories(*q);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, ProductPathError::Kind::CreateDirectory);
  // The error keeps ENOTDIR and the failing path. The model folder, created later, is never
  // reached.
  EXPECT_EQ(made.error().error_code, ENOTDIR);
  EXPECT_EQ(made.error().path, q->downloads_directory);
  EXPECT_FALSE(std::filesystem::exists(q->model_directory));
}

TEST(DiskSpace, LongestWholeComponentMountWins) {
  const std::vector<platform::DiskVolume> volumes = {
      {"/", 0, 1}, {"/data", 0, 2}, {"/data/x", 0, 3}, {"/data", 0, 4}, {"/dat", 0, 5}};
  struct Case {
    const char* path;
    DiskSpace expected;
  };
  // "/database" matches only "/", because "/dat" and "/data" are not whole components of it. Of
  // the two "/data" entries, the later one wins.
  const Case cases[] = {
      {"/data/file", {true, 4}},     // the later of two equal mount points
      {"/data/x/y", {true, 3}},
      {"/data/xy", {true, 4}},       // "/data/x" is not a whole-component prefix
      {"/database", {true, 1}},
      {"/", {true, 1}},
  };
  for (const auto& c : cases) {
    const DiskSpace got = select_disk_space(volumes, c.path);
    EXPECT_EQ(got.found, c.expected.found) << c.path;
    EXPECT_EQ(got.available_bytes, c.expected.available_bytes) << c.path;
  }
  // When no mount point covers the path, found is false and the available count is 0.
  const DiskSpace none = select_disk_space({{"/mnt/u", 0, 9}}, "/home/u");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.available_bytes, 0u);
}

TEST(FileOperations, ReplaceAndTimes) {
  platform::testing::TempDir dir;
  testing::write_file(dir / "a", "new");
  testing::write_file(dir / "b", "old");
  // replace_file moves a over b: b gets a's content and a is gone.
  ASSERT_TRUE(replace_file(dir / "a", dir / "b").has_value());
  EXPECT_EQ(testing::read_file(dir / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // With the source gone, the call fails as Replace with ENOENT. describe gives the system text
  // followed by the code in parentheses.
  EXPECT_EQ(replace_file(dir / "a", dir / "b").error().kind, ProductPathError::Kind::Replace);
  EXPECT_EQ(replace_file(dir / "a", dir / "b").error().error_code, ENOENT);
  EXPECT_EQ(describe(replace_file(dir / "a", dir / "b").error()), "No such file or directory (2)");

  // Seconds times 10^9 plus nanoseconds: 1,700,000,000 s and 123 ns give 1700000000000000123.
  EXPECT_EQ(to_decimal(*file_modified_unix_nanos(1'700'000'000, 123)), "1700000000000000123");
  // INT64_MAX seconds gives 9223372036854775807999999999, which does not fit in 64 bits, so the
  // result must be held in a wider type for to_decimal to print it.
  EXPECT_EQ(to_decimal(*file_modified_unix_nanos(INT64_MAX, 999'999'999)), "9223372036854775807999999999");
  // Negative seconds are refused, even with a positive nanosecond part.
  EXPECT_EQ(file_modified_unix_nanos(-1, 999'999'999).error().kind, ProductPathError::Kind::TimeBeforeEpoch);
  EXPECT_GT(now_unix_nanos(), *file_modified_unix_nanos(1'700'000'000, 0));
}

}  // namespace
}  // namespace tolmak::provisioning
