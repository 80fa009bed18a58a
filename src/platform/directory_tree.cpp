#include "platform/directory_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolmak::platform {
namespace {

std::unexpected<FileError> fail(int code, const char* operation) { return std::unexpected(FileError{code, operation}); }
std::unexpected<FileError> fail_errno(const char* operation) { return fail(errno, operation); }

bool single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

int open_at_retrying(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Removes what `dir` holds, then nothing else; `dir` is an open folder.
void empty_directory(int dir, FileError& first) {
  int walk = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (walk < 0) {
    if (first.code == 0) first = {errno, "dup"};
    return;
  }
  DIR* stream = ::fdopendir(walk);
  if (stream == nullptr) {
    if (first.code == 0) first = {errno, "opendir"};
    ::close(walk);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (first.code == 0) first = {errno, "stat"};
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      FileHandle child(open_at_retrying(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (!child.valid()) {
        if (first.code == 0) first = {errno, "open"};
        continue;
      }
      empty_directory(child.fd(), first);
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && first.code == 0) {
      first = {errno, "unlink"};
    }
  }
}

}  // namespace

std::expected<FileHandle, FileError> open_directory(const std::filesystem::path& dir) {
  FileHandle handle(open_at_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!handle.valid()) return fail_errno("open");
  return handle;
}

std::expected<FileHandle, FileError> open_or_make_subdirectory(const FileHandle& parent, const std::string& name,
                                                               unsigned mode) {
  if (!single_component(name)) return fail(EINVAL, "mkdir");
  if (::mkdirat(parent.fd(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail_errno("mkdir");
  }
  FileHandle handle(open_at_retrying(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!handle.valid()) return fail(errno == ELOOP ? ENOTDIR : errno, "open");
  return handle;
}

std::expected<FileHandle, FileError> create_new_file_at(const FileHandle& parent, const std::string& name,
                                                        unsigned mode) {
  if (!single_component(name)) return fail(EINVAL, "open");
  FileHandle file(open_at_retrying(parent.fd(), name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                                   static_cast<mode_t>(mode & 0600)));
  if (!file.valid()) return fail_errno("open");
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return fail_errno("chmod");
  return file;
}

std::expected<UniqueFd, FileError> duplicate_descriptor(const FileHandle& handle) {
  UniqueFd copy(::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail_errno("dup");
  return copy;
}

std::expected<void, FileError> make_directory(const std::filesystem::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) return fail_errno("mkdir");
  return {};
}

std::expected<void, FileError> move_directory_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail_errno("rename");
  auto parent = to.parent_path();
  return sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

std::expected<void, FileError> remove_tree(const std::filesystem::path& dir) {
  FileError first{};
  {
    auto handle = open_directory(dir);
    if (!handle) return std::unexpected(handle.error());
    empty_directory(handle->fd(), first);
  }
  if (::rmdir(dir.c_str()) != 0 && first.code == 0) first = {errno, "rmdir"};
  if (first.code != 0) return std::unexpected(first);
  return {};
}

}  // namespace tolmak::platform
