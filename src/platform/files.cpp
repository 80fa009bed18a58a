/*
 * Implements the file-system primitives the stores rely on: opening, creating, reading, writing,
 * syncing, renaming and removing files and folders, with each failure returned as a FileError that
 * carries errno and the operation. Most mutating calls first ask detail::take_file_fault, and a
 * nonzero code is reported as that operation's failure. Opens go through open_retrying to survive
 * EINTR. open_regular adds a nonblocking, no-follow open and an fstat check, so it returns only
 * regular files. replace_file combines rename_replacing with sync_directory so that a move is
 * durable in every folder it touched.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_faults.hpp"

namespace tolmak::platform {
namespace {

std::unexpected<FileError> fail(int code, const char* operation) { return std::unexpected(FileError{code, operation}); }
std::unexpected<FileError> fail_errno(const char* operation) { return fail(errno, operation); }

int open_retrying(const char* path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path, flags, static_cast<mode_t>(mode));
    // Any error other than EINTR comes back as -1 with errno left intact, and callers read errno
    // right after.
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The parent whose entry a rename or create changes ("" means the working folder).
std::filesystem::path parent_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // Example: "a.txt" has an empty parent_path, so "." is returned and the working folder is the
  // one synced.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Opens without blocking (a FIFO planted in our folder must not hang us) and
// accepts regular files only; the descriptor is switched back to blocking.
std::expected<FileHandle, FileError> open_regular(const std::filesystem::path& path, int flags, unsigned mode) {
  // The handle owns the descriptor from here on, so each early return below closes it.
  FileHandle file(open_retrying(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!file.valid()) return fail_errno("open");
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return fail_errno("fstat");
  // With O_RDONLY a directory opens without error, so this check is what rejects it. FIFOs,
  // sockets and devices get EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open");
  int current = ::fcntl(file.fd(), F_GETFL);
  // Only O_NONBLOCK is cleared and the other status flags, O_APPEND among them, are kept, so later
  // reads and writes block as usual.
  if (current < 0 || ::fcntl(file.fd(), F_SETFL, current & ~O_NONBLOCK) != 0) return fail_errno("fcntl");
  return file;
}

}  // namespace

std::expected<EntryInfo, FileError> inspect_entry(const std::filesystem::path& path) {
  struct stat st{};
  // lstat reports a link itself as Symlink instead of describing its target.
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR: a component on the way is not a folder, so the entry cannot exist.
    if (errno == ENOENT || errno == ENOTDIR) return EntryInfo{EntryKind::Missing, 0};
    return fail_errno("lstat");
  }
  if (S_ISLNK(st.st_mode)) return EntryInfo{EntryKind::Symlink, 0};
  if (S_ISDIR(st.st_mode)) return EntryInfo{EntryKind::Directory, 0};
  // Only regular files carry a size; every other kind reports 0.
  if (S_ISREG(st.st_mode)) return EntryInfo{EntryKind::Regular, static_cast<std::uint64_t>(st.st_size)};
  return EntryInfo{EntryKind::Other, 0};
}

std::expected<std::size_t, FileError> FileHandle::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    // A short count is returned as it is and 0 means end of stream, so callers do their own
    // looping.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno("read");
  }
}

std::expected<void, FileError> FileHandle::write_all(std::string_view bytes) {
  if (!fd_.valid()) return fail(EBADF, "write");
  // An injected fault fails before any byte is written.
  if (int injected = detail::take_file_fault(FileOperation::Write, fd_.get())) return fail(injected, "write");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("write");
    }
    // A zero-byte write would leave the loop making no progress, so it is reported as EIO.
    if (n == 0) return fail(EIO, "write");
    // Partial writes move the view forward and retry the rest. If a later write fails, the bytes
    // already written stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FileError> FileHandle::sync() {
  if (!fd_.valid()) return fail(EBADF, "fsync");
  if (int injected = detail::take_file_fault(FileOperation::Sync, fd_.get())) return fail(injected, "fsync");
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return fail_errno("fsync");
  }
  return {};
}

std::expected<void, FileError> FileHandle::close() {
  if (!fd_.valid()) return fail(EBADF, "close");
  // The fault is taken before closing but reported only afterwards, so the descriptor is released
  // and the handle is empty in every case.
  int injected = detail::take_file_fault(FileOperation::Close, fd_.get());
  // release() empties the handle first, so its destructor cannot close the same number again after
  // another open may have reused it.
  int fd = fd_.release();
  // Linux frees the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fail_errno("close");
  if (injected) return fail(injected, "close");
  return {};
}

std::expected<FileHandle, FileError> create_new_file(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the creation atomic: an existing name, even one created at the same moment by
  // someone else, fails with EEXIST.
  if (int injected = detail::take_file_fault(FileOperation::Create, path)) return fail(injected, "open");
  // O_EXCL also refuses a symbolic link, dangling or not.
  FileHandle file(open_retrying(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file.valid()) return fail_errno("open");
  return file;
}

std::expected<FileHandle, FileError> create_or_truncate_file(const std::filesystem::path& path, unsigned mode) {
  if (int injected = detail::take_file_fault(FileOperation::Create, path)) return fail(injected, "open");
  return open_regular(path, O_CREAT | O_TRUNC | O_WRONLY, mode);
}

std::expected<FileHandle, FileError> open_for_append(const std::filesystem::path& path, unsigned mode) {
  if (int injected = detail::take_file_fault(FileOperation::Create, path)) return fail(injected, "open");
  // O_APPEND places every write at the current end of file, even when other writers are active.
  return open_regular(path, O_APPEND | O_CREAT | O_WRONLY, mode);
}

std::expected<FileHandle, FileError> open_for_reading(const std::filesystem::path& path) {
  // The mode is ignored when O_CREAT is absent.
  return open_regular(path, O_RDONLY, 0);
}

std::expected<std::string, FileError> read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return fail_errno("fstat");
  // The size comes from the descriptor just opened. Example: max_bytes 100 and st_size 150 fail
  // with EFBIG before anything is allocated.
  auto expected_size = static_cast<std::uint64_t>(st.st_size);
  if (expected_size > max_bytes) return fail(EFBIG, "read");

  std::string content;
  content.resize(static_cast<std::size_t>(expected_size));
  std::size_t filled = 0;
  // The stated size is a first guess only (a file may grow while we read,
  // kernel files state 0): whatever comes beyond it is held to the limit too.
  std::array<char, 65536> extra;
  for (;;) {
    // Once the presized buffer is full, reads go into the 64 KiB stack array and are appended.
    // Example: a procfs file stating size 0 starts empty, and every read lands in extra.
    char* target = filled < content.size() ? content.data() + filled : extra.data();
    std::size_t room = filled < content.size() ? content.size() - filled : extra.size();
    ssize_t n = ::read(file->fd(), target, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("read");
    }
    if (n == 0) break;
    auto count = static_cast<std::size_t>(n);
    if (target == extra.data()) {
      // content.size() never exceeds max_bytes here, because the first size passed the check and
      // every append is checked, so the subtraction cannot underflow. Example: max 100, content
      // 90, a read of 20 gives 20 > 10 and fails with EFBIG.
      if (count > max_bytes - content.size()) return fail(EFBIG, "read");
      content.append(extra.data(), count);
    }
    // After an append, filled equals content.size() again, so the next read also targets extra.
    filled += count;
  }
  // Shrinks the string to the bytes actually read when the file ended before its stated size.
  content.resize(filled);
  return content;
}

std::expected<void, FileError> sync_directory(const std::filesystem::path& dir) {
  if (int injected = detail::take_file_fault(FileOperation::SyncDirectory, dir)) return fail(injected, "fsync");
  // A directory must be opened read-only before it can be fsynced; the handle closes it on return.
  FileHandle handle(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!handle.valid()) return fail_errno("open");
  while (::fsync(handle.fd()) != 0) {
    if (errno != EINTR) return fail_errno("fsync");
  }
  return {};
}

std::expected<void, FileError> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int injected = detail::take_file_fault(FileOperation::Rename, from, to)) return fail(injected, "rename");
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno("rename");
  return {};
}

std::expected<void, FileError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto moved = rename_replacing(from, to); !moved) return moved;
  auto to_dir = parent_of(to);
  if (auto synced = sync_directory(to_dir); !synced) return synced;
  // A move between folders changes the source folder as well.
  auto from_dir = parent_of(from);
  // Paths are compared by component, so "d" and "./d" count as different folders and both get
  // synced.
  if (from_dir != to_dir) return sync_directory(from_dir);
  return {};
}

std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int injected = detail::take_file_fault(FileOperation::Rename, from, to)) return fail(injected, "rename");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // ENOSYS and EINVAL mean the call or the flag is unsupported; any other error, EEXIST among
  // them, is final.
  if (errno != ENOSYS && errno != EINVAL) return fail_errno("rename");
  // File systems without RENAME_NOREPLACE: link refuses an existing target
  // just the same (files only).
  if (::link(from.c_str(), to.c_str()) != 0) return fail_errno("link");
  if (::unlink(from.c_str()) != 0) return fail_errno("unlink");
  return {};
}

std::expected<void, FileError> remove_file(const std::filesystem::path& path) {
  // ENOENT is ignored, so removing the same file twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno("unlink");
  return {};
}

std::expected<void, FileError> create_directories(const std::filesystem::path& dir, unsigned mode) {
  // An empty path fails with ENOENT instead of succeeding with nothing to do.
  if (dir.empty()) return fail(ENOENT, "mkdir");
  std::filesystem::path current;
  // Builds the path one component at a time. Example: "/a/b" yields "/", which is skipped, then
  // mkdir of "/a" and of "/a/b". A trailing slash gives an empty part, which is also skipped.
  for (const auto& part : dir) {
    current /= part;
    if (part.empty() || part == "/" ) continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    // A plain file of the same name also gives EEXIST, so the entry is checked with stat below.
    if (errno != EEXIST) return fail_errno("mkdir");
    struct stat st{};
    // Like mkdir -p, an existing link to a folder counts as the folder.
    if (::stat(current.c_str(), &st) != 0) return fail_errno("stat");
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, "mkdir");
  }
  return {};
}

}  // namespace tolmak::platform
