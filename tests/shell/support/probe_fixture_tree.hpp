// A temporary directory tree for probe tests: files and links are written
// under one root, removed with the tree. Owns its directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace tolmak::shell::testing {

class ProbeFixtureTree {
 public:
  ProbeFixtureTree() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern string becomes the new
    // directory's path. On failure the test is marked failed and the unchanged pattern is kept as
    // the root.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolmak-probe-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~ProbeFixtureTree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(root_, ec);
  }
  // Copying is deleted so that no two trees remove the same root.
  ProbeFixtureTree(const ProbeFixtureTree&) = delete;
  ProbeFixtureTree& operator=(const ProbeFixtureTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const auto target = path(relative);
    // Parent directories are made first, so a single call can write a deep path such as
    // sys/devices/….
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << target;
    return target;
  }

  std::filesystem::path make_dir(std::string_view relative) const {
    const auto target = path(relative);
    std::filesystem::create_directories(target);
    return target;
  }

  // A symbolic link at `relative` pointing to `target` (as given).
  void link(std::string_view relative, const std::filesystem::path& target) const {
    const auto at = path(relative);
    std::filesystem::create_directories(at.parent_path());
    // The target is stored as given, so a relative target resolves from the link's own directory;
    // making a link where one already exists throws.
    std::filesystem::create_directory_symlink(target, at);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tolmak::shell::testing
