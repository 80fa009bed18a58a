// Test seam for callers of files.hpp and file_io.hpp, like a fault-injecting
// file system: a test arms one fault and the next matching operation fails
// with the chosen errno before touching the disk. The fault fires once, then
// is spent. Off unless a test arms it.
//
// A fault names the path it hits, so a test says which file of a sequence
// fails rather than counting the operations before it; a fault without a
// path takes the first operation of its kind.
//
// The armed fault is process-wide (any thread's file operation can take it),
// so only tests use it, one fault at a time: arming a second replaces the
// first. The ScopedFileFault owns the arming and disarms when it goes away.
#pragma once

#include <cerrno>
#include <filesystem>

namespace tolmak::platform {

enum class FileOperation {
  Create,         // create_new_file, create_or_truncate_file, open_for_append
  Write,          // FileHandle::write_all (nothing of that call is written)
  Sync,           // FileHandle::sync
  SyncData,       // sync_data, also the one inside truncate_existing
  Close,          // FileHandle::close (the descriptor is still closed)
  Rename,         // replace_file, rename_replacing, rename_no_replace (nothing is moved)
  SyncDirectory,  // sync_directory, also the one inside replace_file (after its rename)
};

struct FileFault {
  FileOperation operation = FileOperation::Write;
  int error = EIO;  // the errno the operation reports
  // The entry hit: the file created, either side of a rename, the folder
  // synced, or for Write, Sync, SyncData and Close the file the handle has
  // open (the same file as this path names when the operation runs).
  // Empty: any.
  std::filesystem::path path;
};

class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFault fault);
  ~ScopedFileFault();
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;

  // Whether this fault has made an operation fail.
  bool fired() const;

 private:
  unsigned long long generation_;
};

namespace detail {
// Called by the file operations: the errno to fail with, or 0 to go ahead.
int take_file_fault(FileOperation operation, const std::filesystem::path& path);
int take_file_fault(FileOperation operation, const std::filesystem::path& from, const std::filesystem::path& to);
// For operations on an open descriptor.
int take_file_fault(FileOperation operation, int fd);
}  // namespace detail

}  // namespace tolmak::platform
