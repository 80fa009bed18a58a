/*
 * Implements the header's folder operations with descriptor-relative POSIX calls, resolving each
 * name against an open folder with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW so links are never followed.
 * Failures come back as FileError holding errno and the name of the failing call. remove_tree
 * opens the folder and hands its handle to empty_directory, which walks depth first using a stack
 * of Level records, then removes the emptied folder by path. During that walk, note keeps only the
 * first failure in one shared FileError and the walk goes on.
 */
#include "platform/directory_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tolmak::platform {
namespace {

std::unexpected<FileError> fail(int code, const char* operation) { return std::unexpected(FileError{code, operation}); }
// Must run straight after the failing call, before anything else can change errno.
std::unexpected<FileError> fail_errno(const char* operation) { return fail(errno, operation); }

// Rejects names that could leave the parent or be cut short: empty, ".", "..", any '/', or an
// embedded NUL that c_str() would truncate at.
bool single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Retries only on EINTR; a descriptor or -1 goes back to the caller, which reads errno.
int open_at_retrying(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A code of 0 means nothing is recorded yet, so later failures are dropped.
void note(FileError& first, int code, const char* operation) {
  if (first.code == 0) first = {code, operation};
}

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Device plus inode identify a folder whatever its name.
std::optional<FolderIdentity> identity_of(int dir) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

// The names in the open folder `dir`, without "." and "..".
std::expected<std::vector<std::string>, FileError> entry_names(int dir) {
  // closedir closes the descriptor fdopendir took, so the walk reads a duplicate and the caller's
  // `dir` stays open.
  int walk = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (walk < 0) return fail_errno("dup");
  DIR* stream = ::fdopendir(walk);
  if (stream == nullptr) {
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(walk);
    return fail(code, "opendir");
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  return names;
}

// Removes every entry of the open folder `dir` that is not a folder (links
// included, never followed) and returns the names of its folders.
std::vector<std::string> remove_files_listing_folders(int dir, FileError& first) {
  std::vector<std::string> folders;
  auto names = entry_names(dir);
  if (!names) {
    note(first, names.error().code, names.error().operation.c_str());
    return folders;
  }
  for (auto& name : *names) {
    struct stat st{};
    // An entry that cannot be examined is recorded and skipped, neither listed nor removed.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(first, errno, "stat");
    } else if (S_ISDIR(st.st_mode)) {
      folders.push_back(std::move(name));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      note(first, errno, "unlink");
    }
  }
  return folders;
}

// One folder on the way down: who it is, its folders still to remove and
// its name in the folder above.
struct Level {
  FolderIdentity identity;
  std::vector<std::string> folders;
  std::string name;
};

// Empties the open folder `root` depth first while holding one folder open
// at a time, whatever the depth: the walk goes down by name without following
// links and back up through "..", which must be the folder it came from (a
// folder moved meanwhile ends the walk). Memory grows with the depth, descriptors do not.
void empty_directory(FileHandle root, FileError& first) {
  auto root_identity = identity_of(root.fd());
  if (!root_identity) return note(first, errno, "stat");
  FileHandle current = std::move(root);
  std::vector<Level> path;
  // The root level has an empty name and is never removed here; remove_tree removes it by path.
  path.push_back({*root_identity, remove_files_listing_folders(current.fd(), first), ""});
  while (!path.empty()) {
    Level& here = path.back();
    if (!here.folders.empty()) {
      std::string name = std::move(here.folders.back());
      here.folders.pop_back();
      // A link swapped in after listing fails to open rather than being followed; the failure is
      // recorded and the sibling folders still go.
      FileHandle child(open_at_retrying(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      if (!child.valid()) {
        note(first, errno, "open");
        continue;
      }
      auto child_identity = identity_of(child.fd());
      if (!child_identity) {
        note(first, errno, "stat");
        continue;
      }
      // The child's files are removed before descending, so each level is listed once and only the
      // child stays held in `current`.
      auto folders = remove_files_listing_folders(child.fd(), first);
      current = std::move(child);
      path.push_back({*child_identity, std::move(folders), std::move(name)});
      continue;
    }
    if (path.size() == 1) return;
    // Climbing through ".." avoids holding every ancestor open. If the folder was moved, ".."
    // names another folder, and the identity check stops the walk with ESTALE instead of removing
    // entries somewhere else.
    FileHandle parent(open_at_retrying(current.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!parent.valid()) return note(first, errno, "open");
    const FolderIdentity expected = path[path.size() - 2].identity;
    auto parent_identity = identity_of(parent.fd());
    if (!parent_identity || parent_identity->device != expected.device || parent_identity->inode != expected.inode) {
      return note(first, ESTALE, "open");
    }
    // A failed rmdir, for example when an entry below could not be removed, is recorded and the
    // walk still climbs.
    if (::unlinkat(parent.fd(), here.name.c_str(), AT_REMOVEDIR) != 0) note(first, errno, "rmdir");
    current = std::move(parent);
    path.pop_back();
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
  // EEXIST is accepted so an existing folder is reused; the open below checks that it really is a
  // folder.
  if (::mkdirat(parent.fd(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail_errno("mkdir");
  }
  FileHandle handle(open_at_retrying(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  // A link refused by O_NOFOLLOW gives ELOOP and is reported as ENOTDIR, the same code O_DIRECTORY
  // gives for a file.
  if (!handle.valid()) return fail(errno == ELOOP ? ENOTDIR : errno, "open");
  return handle;
}

std::expected<FileHandle, FileError> create_new_file_at(const FileHandle& parent, const std::string& name,
                                                        unsigned mode) {
  if (!single_component(name)) return fail(EINVAL, "open");
  // Created with at most owner read/write so no wider access exists before fchmod sets the exact
  // mode; for 0644 the file starts as 0600 (less any umask bits) and then becomes 0644.
  FileHandle file(open_at_retrying(parent.fd(), name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                                   static_cast<mode_t>(mode & 0600)));
  if (!file.valid()) return fail_errno("open");
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return fail_errno("chmod");
  return file;
}

std::expected<UniqueFd, FileError> duplicate_descriptor(const FileHandle& handle) {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same call as the duplication.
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
  // Syncing the destination's parent makes the rename durable; for a bare name like "b"
  // parent_path is empty, so "." is synced.
  return sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
}

std::expected<std::vector<std::string>, FileError> subfolder_names(const std::filesystem::path& dir) {
  auto handle = open_directory(dir);
  if (!handle) return std::unexpected(handle.error());
  auto names = entry_names(handle->fd());
  if (!names) return names;
  // Entries that vanished or cannot be examined are dropped along with files and links.
  std::erase_if(*names, [&](const std::string& name) {
    struct stat st{};
    return ::fstatat(handle->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode);
  });
  return names;
}

std::expected<void, FileError> remove_tree(const std::filesystem::path& dir) {
  FileError first{};
  {
    auto handle = open_directory(dir);
    if (!handle) return std::unexpected(handle.error());
    empty_directory(std::move(*handle), first);
  }
  // The rmdir's own error is reported only when the walk recorded none.
  if (::rmdir(dir.c_str()) != 0 && first.code == 0) first = {errno, "rmdir"};
  if (first.code != 0) return std::unexpected(first);
  return {};
}

}  // namespace tolmak::platform
