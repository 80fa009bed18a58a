/*
 * Wraps the POSIX calls used to stream large files and query their metadata, returning
 * std::expected with errno and the operation name built by the local fail helper. Reads and seeks
 * retry on EINTR or split their work so that offsets stay within the signed range lseek and pread
 * accept. sync_data checks the fault hook before flushing, and truncate_existing goes through it.
 * from_stat turns a stat record into the FileStatus that both status_of overloads return.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/file_faults.hpp"

namespace tolmak::platform {
namespace {

std::unexpected<FileError> fail(int code, const char* operation) { return std::unexpected(FileError{code, operation}); }

FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  s.regular = S_ISREG(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  // Only regular files report a size; for a directory st_size means something else, so it becomes
  // 0.
  s.size = s.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.modified_seconds = st.st_mtim.tv_sec;
  s.modified_nanoseconds = st.st_mtim.tv_nsec;
  return s;
}

}  // namespace

std::string error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
}

void advise_sequential(const FileHandle& file) {
  // Only a hint: a failure changes nothing but speed.
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::expected<void, FileError> sync_data(const FileHandle& file) {
  // A nonzero code from the fault hook replaces the real call: nothing is flushed and the code is
  // reported as if fdatasync had failed.
  if (int injected = detail::take_file_fault(FileOperation::SyncData, file.fd())) return fail(injected, "fdatasync");
  for (;;) {
    if (::fdatasync(file.fd()) == 0) return {};
    if (errno != EINTR) return fail(errno, "fdatasync");
  }
}

std::expected<void, FileError> seek_forward(const FileHandle& file, std::uint64_t count) {
  // lseek takes a signed offset: large skips go in steps that fit.
  constexpr std::uint64_t kStep = static_cast<std::uint64_t>(INT64_MAX);
  while (count > 0) {
    const std::uint64_t step = count < kStep ? count : kStep;
    if (::lseek(file.fd(), static_cast<off_t>(step), SEEK_CUR) < 0) return fail(errno, "lseek");
    count -= step;
  }
  return {};
}

std::expected<std::size_t, FileError> read_at(const FileHandle& file, std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // Stops before offset + done could pass INT64_MAX, so the cast to off_t never turns negative.
    // For example, offset = INT64_MAX reads nothing and returns 0.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - done) break;  // beyond any file
    const ssize_t n = ::pread(file.fd(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "pread");
    }
    // End of file: the short count is returned, so callers see the end as a result smaller than
    // buffer.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<void, FileError> truncate_existing(const std::filesystem::path& path) {
  FileHandle file;
  for (;;) {
    // Without O_CREAT a missing path fails with ENOENT. O_NOFOLLOW refuses a final symlink, and
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      file = FileHandle(fd);
      break;
    }
    if (errno != EINTR) return fail(errno, "open");
  }
  // The zero length is flushed before close. A failed flush returns early and leaves the handle to
  // close the descriptor when it is destroyed.
  if (auto synced = sync_data(file); !synced) return synced;
  return file.close();
}

std::expected<FileStatus, FileError> status_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errno, "stat");
  return from_stat(st);
}

std::expected<FileStatus, FileError> status_of(const FileHandle& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return fail(errno, "fstat");
  return from_stat(st);
}

std::expected<std::filesystem::path, FileError> canonical_path(const std::filesystem::path& path) {
  // Passing nullptr makes realpath allocate the result with malloc; the unique_ptr frees it on
  // every return path.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return fail(errno, "realpath");
  return std::filesystem::path(resolved.get());
}

}  // namespace tolmak::platform
