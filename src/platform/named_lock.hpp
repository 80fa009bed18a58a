// Named, machine-wide locks (stand in for the `Local\` named mutexes).
// Each acquisition first takes the lock's entry in this process's
// LocalLockTable (threads of one process queue there and are woken by the
// release), then opens its own file description on <runtime dir>/<name>.lock
// and flock(LOCK_EX)s it, polling only while another process holds it; a
// holder that dies releases the lock with its descriptors. A child forked
// without exec leaves the table alone and only polls. The lock folder is
// $XDG_RUNTIME_DIR/com.local.tolmak.gateway (0700); without the variable, the
// same folder under /run/user/<uid> when that exists as the user's own 0700
// folder (so a program started from cron or a service meets the desktop
// session's locks); else a per-user 0700 folder in the system's temporary
// directory. Folders are checked for owner, mode and not-a-link. A relative
// XDG_RUNTIME_DIR counts as unset (the variable must be absolute). Lock files
// are never deleted: removing one while another process waits on it would
// let two holders in.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/local_lock_table.hpp"
#include "platform/unique_fd.hpp"

namespace tolmak::platform {

enum class NamedLockError {
  Unavailable,  // the lock folder or file could not be created or opened
  TimedOut,     // another holder kept it past the wait
  Failed,       // flock failed for another reason
};

// How a waiter sleeps between tries while another process holds the lock.
using NamedLockPollSleep = std::function<void(std::chrono::milliseconds)>;

// Owns one held lock; releases it (unlock + close, then the in-process entry)
// on destruction, from any thread.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(NamedLock&& other) noexcept = default;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool held() const { return fd_.valid(); }
  void release();

 private:
  friend std::expected<NamedLock, NamedLockError> acquire_named_lock(std::string_view, std::chrono::milliseconds,
                                                                     const NamedLockPollSleep&);
  NamedLock(LocalLockHold local, int fd) : local_(std::move(local)), fd_(fd) {}
  LocalLockHold local_;
  UniqueFd fd_;
};

// Where the folders are looked for; tests point them at fixture trees.
struct LockFolderRoots {
  std::filesystem::path run_user{"/run/user"};
  std::filesystem::path temporary{"/tmp"};
};

// The per-user folder that holds the lock files (created on demand).
std::expected<std::filesystem::path, NamedLockError> named_lock_directory(const LockFolderRoots& roots = {});

// The per-user 0700 folder in the temporary directory (created on demand):
// the last resort for the lock folder, and the home of sockets whose path
// under the lock folder would be too long.
std::expected<std::filesystem::path, NamedLockError> temporary_private_directory(const LockFolderRoots& roots = {});

// Creates `dir` (0700) when missing, then accepts it only as a real folder
// (not a link) owned by the effective user with mode exactly 0700; else Unavailable.
std::expected<void, NamedLockError> ensure_private_directory(const std::filesystem::path& dir);

// Waits at most `wait` for the lock `name` (a file-name-safe text such as
// "configuration-transaction"; an empty name, ".", ".." or one with '/' or
// NUL is Unavailable): behind other threads of this process without polling,
// for another process's holder by trying every 15 ms. A zero wait tries once.
std::expected<NamedLock, NamedLockError> acquire_named_lock(std::string_view name, std::chrono::milliseconds wait);
// The same, sleeping through `sleep` between the tries (tests count them).
std::expected<NamedLock, NamedLockError> acquire_named_lock(std::string_view name, std::chrono::milliseconds wait,
                                                            const NamedLockPollSleep& sleep);

}  // namespace tolmak::platform
