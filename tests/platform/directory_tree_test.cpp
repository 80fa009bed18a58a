#include "platform/directory_tree.hpp"

#include <sys/stat.h>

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

}  // namespace
}  // namespace tolmak::platform
