#include "platform/named_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/deadline.hpp"

namespace tolmak::platform {
namespace {

constexpr const char* kFolderName = "com.local.tolmak.gateway";
constexpr auto kPollInterval = std::chrono::milliseconds(15);

// The process's table of in-process lock entries, with the process it
// belongs to: a child forked without exec inherits a copy whose holders are
// threads it does not have, so it must not wait there.
struct ProcessLockTable {
  pid_t pid;
  LocalLockTable table;
};

LocalLockTable* process_lock_table() {
  // Never destroyed: a lock may still be released while the process exits.
  static ProcessLockTable* const shared = new ProcessLockTable{::getpid(), {}};
  return shared->pid == ::getpid() ? &shared->table : nullptr;
}

bool valid_lock_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 200 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

NamedLock::~NamedLock() { release(); }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release();
    local_ = std::move(other.local_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void NamedLock::release() {
  if (fd_.valid()) {
    // Unlock explicitly: a child forked meanwhile may still share the description.
    while (::flock(fd_.get(), LOCK_UN) != 0 && errno == EINTR) {
    }
    fd_.reset();
  }
  // Only now may the next thread of this process go for the file lock.
  local_.release();
}

namespace {

// A real folder (not a link) owned by the effective user, mode exactly 0700.
bool is_private_directory(const std::filesystem::path& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace

std::expected<void, NamedLockError> ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits we need; nobody else can reach it yet.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(NamedLockError::Unavailable);
  } else if (errno != EEXIST) {
    return std::unexpected(NamedLockError::Unavailable);
  }
  if (!is_private_directory(dir)) return std::unexpected(NamedLockError::Unavailable);
  return {};
}

std::expected<std::filesystem::path, NamedLockError> temporary_private_directory(const LockFolderRoots& roots) {
  // A fixed /tmp rather than $TMPDIR: every process of the user must agree on the folder.
  auto dir = roots.temporary / (std::string(kFolderName) + "-" + std::to_string(::geteuid()));
  if (auto ok = ensure_private_directory(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<std::filesystem::path, NamedLockError> named_lock_directory(const LockFolderRoots& roots) {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::filesystem::path(runtime) / kFolderName;
  } else if (const auto session = roots.run_user / std::to_string(::geteuid()); is_private_directory(session)) {
    // What XDG_RUNTIME_DIR would name in the user's session.
    dir = session / kFolderName;
  } else {
    return temporary_private_directory(roots);
  }
  if (auto ok = ensure_private_directory(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<NamedLock, NamedLockError> acquire_named_lock(std::string_view name, std::chrono::milliseconds wait) {
  return acquire_named_lock(name, wait, [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); });
}

std::expected<NamedLock, NamedLockError> acquire_named_lock(std::string_view name, std::chrono::milliseconds wait,
                                                            const NamedLockPollSleep& sleep) {
  if (!valid_lock_name(name)) return std::unexpected(NamedLockError::Unavailable);
  auto dir = named_lock_directory();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / (std::string(name) + ".lock");
  const Deadline deadline(wait);

  // First the other threads of this process, keyed by the file so that two
  // lock folders never share an entry; they hand the lock on when they release.
  LocalLockHold local;
  if (LocalLockTable* table = process_lock_table()) {
    auto hold = table->acquire(path.native(), deadline.time_point());
    if (!hold) return std::unexpected(NamedLockError::TimedOut);
    local = std::move(*hold);
  }

  // A description of our own per acquisition: flock then excludes other
  // threads of this process as well as other processes.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(NamedLockError::Unavailable);
  NamedLock lock(std::move(local), fd);  // owns the descriptor from here on; fd_ >= 0 but not yet locked

  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(NamedLockError::Unavailable);

  // Polled: only another process can hold the file lock now.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(NamedLockError::Failed);
    const std::chrono::milliseconds left(deadline.poll_timeout_ms());
    if (left == std::chrono::milliseconds::zero()) return std::unexpected(NamedLockError::TimedOut);
    sleep(std::min(left, kPollInterval));
  }
}

}  // namespace tolmak::platform
