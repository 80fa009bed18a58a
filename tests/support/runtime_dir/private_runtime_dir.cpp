// Linked into every GoogleTest program: the program runs with its own
// XDG_RUNTIME_DIR (a fresh 0700 folder, removed at the end), so the named
// locks its tests take never reach the user's real lock folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kPrefix = "tolmak-test-run-";

class PrivateRuntimeDir final : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child inherits its parent's folder; the parent removes it.
    const char* current = ::getenv("XDG_RUNTIME_DIR");
    if (current != nullptr && std::filesystem::path(current).filename().string().starts_with(kPrefix)) return;
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(kPrefix) + "XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "cannot create a private runtime folder";
    ::chmod(pattern.c_str(), 0700);
    created_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", created_.c_str(), 1);
  }

  void TearDown() override {
    if (created_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(created_, ignored);
  }

 private:
  std::string created_;
};

[[maybe_unused]] ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDir);

}  // namespace
