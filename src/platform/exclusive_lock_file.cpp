#include "platform/exclusive_lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolmak::platform {
namespace {

using Kind = LockFileError::Kind;

std::unexpected<LockFileError> lock_error(Kind kind, int code = 0) { return std::unexpected(LockFileError{kind, code}); }

bool try_flock(const FileHandle& handle) {
  for (;;) {
    if (::flock(handle.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool same_file(const FileHandle& handle, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(handle.fd(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

ExclusiveLockFile& ExclusiveLockFile::operator=(ExclusiveLockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    handle_ = std::move(other.handle_);
    taken_over_ = other.taken_over_;
  }
  return *this;
}

void ExclusiveLockFile::release() {
  if (!handle_.valid()) return;
  // Unlink first: once the descriptor closes, the flock is free and another
  // holder may already be taking the file over.
  (void)::unlink(path_.c_str());
  handle_ = FileHandle();
}

std::expected<ExclusiveLockFile, LockFileError> acquire_exclusive_lock_file(const std::filesystem::path& path) {
  // A second round covers a left-behind file that its taker deleted meanwhile.
  for (int round = 0; round < 2; ++round) {
    const int created = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created >= 0) {
      FileHandle handle(created);
      // Someone who opened it between our create and this flock is taking it
      // over; leave it to them.
      if (!try_flock(handle)) return lock_error(Kind::Held);
      return ExclusiveLockFile(path, std::move(handle), false);
    }
    if (errno != EEXIST) return lock_error(Kind::Failed, errno);

    const int opened = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (opened < 0) {
      if (errno == ENOENT) continue;
      return lock_error(Kind::Failed, errno);
    }
    FileHandle handle(opened);
    struct stat info {};
    if (::fstat(handle.fd(), &info) != 0) return lock_error(Kind::Failed, errno);
    if (!S_ISREG(info.st_mode)) return lock_error(Kind::Failed, EINVAL);
    if (!try_flock(handle)) return lock_error(Kind::Held);
    // Its holder is gone; the file is ours if the path still names it.
    if (!same_file(handle, path)) return lock_error(Kind::Held);
    return ExclusiveLockFile(path, std::move(handle), true);
  }
  return lock_error(Kind::Held);
}

}  // namespace tolmak::platform
