// Test seam for callers of files.hpp, like a fault-injecting file system: a
// test arms one fault and the next matching operation fails with the chosen
// errno before touching the disk (after `skip` matching operations have gone
// through). The fault fires once, then is spent. Off unless a test arms it.
//
// The armed fault is process-wide (any thread's file operation can take it),
// so only tests use it, one fault at a time: arming a second replaces the
// first. The ScopedFileFault owns the arming and disarms when it goes away.
#pragma once

#include <cerrno>

namespace tolmak::platform {

enum class FileOperation {
  Create,         // create_new_file, create_or_truncate_file
  Write,          // FileHandle::write_all (nothing of that call is written)
  Sync,           // FileHandle::sync
  Close,          // FileHandle::close (the descriptor is still closed)
  Rename,         // replace_file, rename_replacing, rename_no_replace (nothing is moved)
  SyncDirectory,  // sync_directory, also the one inside replace_file (after its rename)
};

struct FileFault {
  FileOperation operation = FileOperation::Write;
  int error = EIO;     // the errno the operation reports
  unsigned skip = 0;   // matching operations let through before the failing one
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
int take_file_fault(FileOperation operation);
}  // namespace detail

}  // namespace tolmak::platform
