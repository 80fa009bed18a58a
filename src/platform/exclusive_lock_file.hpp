// A lock file that exists only while its holder works: created new, flocked,
// and on release deleted before its descriptor closes. A file left behind by
// a holder that died is recognised by its free flock and taken over.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/files.hpp"

namespace tolmak::platform {

struct LockFileError {
  enum class Kind {
    Held,    // another live holder has it
    Failed,  // the file could not be created or opened (error_code)
  };
  Kind kind = Kind::Failed;
  int error_code = 0;
};

// Owns a held lock file; releasing (or dropping) it unlinks the path, ignoring
// failures, then closes the descriptor. Move-only.
class ExclusiveLockFile {
 public:
  ExclusiveLockFile(std::filesystem::path path, FileHandle handle, bool taken_over)
      : path_(std::move(path)), handle_(std::move(handle)), taken_over_(taken_over) {}
  ~ExclusiveLockFile() { release(); }
  ExclusiveLockFile(ExclusiveLockFile&&) noexcept = default;
  ExclusiveLockFile& operator=(ExclusiveLockFile&& other) noexcept;
  ExclusiveLockFile(const ExclusiveLockFile&) = delete;
  ExclusiveLockFile& operator=(const ExclusiveLockFile&) = delete;

  // Whether the file was found left behind by a holder that is gone.
  bool taken_over() const { return taken_over_; }
  void release();

 private:
  std::filesystem::path path_;
  FileHandle handle_;
  bool taken_over_ = false;
};

// Creates `path` new (O_EXCL, 0600) and flocks it without waiting. When the
// file exists, it is taken over only if its flock is free and the path still
// names the file locked; otherwise Held.
std::expected<ExclusiveLockFile, LockFileError> acquire_exclusive_lock_file(const std::filesystem::path& path);

}  // namespace tolmak::platform
