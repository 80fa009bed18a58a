// File-system operations with the durability and link rules the stores need.
// Paths are std::filesystem::path; errors carry errno. Every descriptor is
// close-on-exec. Tests of callers can make these fail: see file_faults.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace tolmak::platform {

struct FileError {
  int code = 0;            // errno
  std::string operation;   // "open", "write", "fsync", "rename", ... (never shown to a user)
};

enum class EntryKind { Missing, Regular, Directory, Symlink, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;  // regular files only
};

// lstat: never follows a link. A path through a non-folder is Missing.
std::expected<EntryInfo, FileError> inspect_entry(const std::filesystem::path& path);

// An open file descriptor with one owner; closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() = default;
  FileHandle(FileHandle&& other) noexcept = default;
  FileHandle& operator=(FileHandle&& other) noexcept = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Reads up to buffer.size() bytes (EINTR retried); 0 at the end of the stream.
  std::expected<std::size_t, FileError> read_some(std::span<char> buffer);
  std::expected<void, FileError> write_all(std::string_view bytes);
  std::expected<void, FileError> sync();  // fsync
  std::expected<void, FileError> close();  // reports the close error

 private:
  UniqueFd fd_;
};

// O_CREAT|O_EXCL|O_WRONLY|O_CLOEXEC|O_NOFOLLOW with the given mode.
std::expected<FileHandle, FileError> create_new_file(const std::filesystem::path& path, unsigned mode = 0600);
// O_CREAT|O_TRUNC|O_WRONLY|O_CLOEXEC|O_NOFOLLOW. Regular files only: the open
// does not block on a FIFO, and anything else than a file fails (EINVAL, EISDIR).
std::expected<FileHandle, FileError> create_or_truncate_file(const std::filesystem::path& path, unsigned mode = 0600);
// O_APPEND|O_CREAT|O_WRONLY|O_CLOEXEC|O_NOFOLLOW; regular files only, as above.
std::expected<FileHandle, FileError> open_for_append(const std::filesystem::path& path, unsigned mode = 0600);
// O_RDONLY|O_CLOEXEC|O_NOFOLLOW; regular files only, as above.
std::expected<FileHandle, FileError> open_for_reading(const std::filesystem::path& path);

// Reads a whole regular file, refusing (EFBIG) one larger than max_bytes
// before allocating; the size check and the read use the same descriptor.
std::expected<std::string, FileError> read_file_limited(const std::filesystem::path& path, std::uint64_t max_bytes);

// fsync of a directory (makes a rename or a create durable).
std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

// rename(2) over an existing target, then fsync of the target's directory
// (and of the source's, when it differs); stands in for a replace-existing,
// write-through move. A failed directory sync is reported after the move happened.
std::expected<void, FileError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// rename(2) over an existing target and nothing more: for callers that sync
// the folder themselves and treat a failed sync differently from a failed move.
std::expected<void, FileError> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// renameat2(RENAME_NOREPLACE): fails with EEXIST when `to` exists (a link
// counts, dangling or not). Where the file system lacks the flag, link + unlink.
// The folder is not synced: call sync_directory when the move must be durable.
std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink; a missing file is not an error.
std::expected<void, FileError> remove_file(const std::filesystem::path& path);

// mkdir -p with the given mode for created directories.
std::expected<void, FileError> create_directories(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace tolmak::platform
