#include "platform/directory_tree.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/support/temp_dir.hpp"

namespace tolmak::platform {
namespace {

namespace fs = std::filesystem;

// Links planted inside the tree are never followed, whichever way they are reached.
TEST(DirectoryTreeTest, NeverFollowsLinks) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "to-folder");
  fs::create_symlink(outside / "target", root / "to-file");

  auto handle = open_directory(root);
  ASSERT_TRUE(handle);
  EXPECT_EQ(open_or_make_subdirectory(*handle, "to-folder", 0755).error().code, ENOTDIR);
  EXPECT_EQ(create_new_file_at(*handle, "to-file", 0644).error().code, EEXIST);
  EXPECT_EQ(create_new_file_at(*handle, "../escape", 0644).error().code, EINVAL);
  EXPECT_FALSE(open_directory(root / "to-folder"));

  auto sub = open_or_make_subdirectory(*handle, "sub", 0755);
  ASSERT_TRUE(sub);
  auto file = create_new_file_at(*sub, "x", 04777);
  ASSERT_TRUE(file);
  struct stat st{};
  ASSERT_EQ(::stat((root / "sub" / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04777u) << "the mode is set exactly, umask aside";

  // Moving onto an existing empty folder is refused, not a replacement.
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(move_directory_no_replace(root, dir.path() / "empty").error().code, EEXIST);

  ASSERT_TRUE(remove_tree(root));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(outside)) << "the link's target survives";
}

// A tree deeper than the descriptor limit is removed whole: the removal
// runs in a forked child whose limit is lowered, so the test process keeps its own.
TEST(DirectoryTreeTest, RemovesTreesDeeperThanTheDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  constexpr rlim_t kLimit = 64;
  const fs::path root = dir.path() / "root";
  fs::path deepest = root;
  for (rlim_t i = 0; i < 2 * kLimit; ++i) deepest /= (i % 2 ? "b" : "a");
  fs::create_directories(deepest);
  std::ofstream(deepest / "f") << "x";
  fs::create_directories(root / "a" / "side");
  std::ofstream(root / "a" / "side" / "g") << "y";
  fs::create_directory_symlink(dir.path(), deepest / "up");

  const auto remove_with_lowered_limit = [&] {
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    ::_exit(remove_tree(root) ? 0 : 1);
  };
  EXPECT_EXIT(remove_with_lowered_limit(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(dir.path())) << "the link's target survives";
}

}  // namespace
}  // namespace tolmak::platform
