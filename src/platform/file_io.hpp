// Streaming access to large files (model files, downloads): read-ahead hints,
// data flushes, forward seeks, and the metadata queries the asset code needs.
// Errors carry errno; the descriptors are the FileHandle of files.hpp, owned by the caller.
// Tests of callers can make the data flush fail: see file_faults.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "platform/files.hpp"

namespace tolmak::platform {

// The system's description of an errno value (strerror).
std::string error_text(int code);

// Tells the kernel the file will be read once from front to back (read-ahead).
void advise_sequential(const FileHandle& file);

// fdatasync(2): the file's data (and the size) reach the disk.
std::expected<void, FileError> sync_data(const FileHandle& file);

// Moves the file position `count` bytes forward without reading; a position
// past the end is allowed (the next read returns 0).
std::expected<void, FileError> seek_forward(const FileHandle& file, std::uint64_t count);

// pread(2) until `buffer` is full or the file ends (EINTR retried); the file
// position is left alone. Returns how many bytes were read.
std::expected<std::size_t, FileError> read_at(const FileHandle& file, std::uint64_t offset, std::span<char> buffer);

// Truncates an existing regular file to zero length and flushes it; a
// missing file is ENOENT (it is never created).
std::expected<void, FileError> truncate_existing(const std::filesystem::path& path);

struct FileStatus {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  // Last modification as seconds and nanoseconds since the Unix epoch (negative before it).
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

// stat(2), following links.
std::expected<FileStatus, FileError> status_of(const std::filesystem::path& path);
// fstat(2) of an open file.
std::expected<FileStatus, FileError> status_of(const FileHandle& file);

// realpath(3): every link and relative component resolved; the path must exist.
std::expected<std::filesystem::path, FileError> canonical_path(const std::filesystem::path& path);

}  // namespace tolmak::platform
