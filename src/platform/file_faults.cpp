#include "platform/file_faults.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace tolmak::platform {
namespace {

// The single slot of the test seam (see the header for why it is process-wide).
struct FaultSlot {
  std::atomic<bool> armed{false};  // lets the normal path skip the mutex
  std::mutex mutex;
  FileFault fault;                 // guarded by mutex
  unsigned long long generation = 0;
  unsigned long long fired_generation = 0;
};

FaultSlot& slot() {
  static FaultSlot instance;
  return instance;
}

// Same entry: the same text once normalised, or the same resolved location
// (a caller may reach a test's folder through its canonical form).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea, eb;
  auto ca = std::filesystem::weakly_canonical(a, ea);
  auto cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat named{};
  struct stat open{};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Under the slot's mutex: fires the armed fault when `hits` says it applies.
template <typename Hits>
int take(FileOperation operation, Hits hits) {
  auto& s = slot();
  if (!s.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(s.mutex);
  if (!s.armed.load(std::memory_order_relaxed) || s.fault.operation != operation) return 0;
  if (!s.fault.path.empty() && !hits(s.fault.path)) return 0;
  s.armed.store(false, std::memory_order_release);
  s.fired_generation = s.generation;
  return s.fault.error;
}

}  // namespace

ScopedFileFault::ScopedFileFault(FileFault fault) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.fault = std::move(fault);
  generation_ = ++s.generation;
  s.armed.store(true, std::memory_order_release);
}

ScopedFileFault::~ScopedFileFault() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.generation == generation_) s.armed.store(false, std::memory_order_release);
}

bool ScopedFileFault::fired() const {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.fired_generation == generation_;
}

namespace detail {

int take_file_fault(FileOperation operation, const std::filesystem::path& path) {
  return take(operation, [&](const std::filesystem::path& named) { return same_path(named, path); });
}

int take_file_fault(FileOperation operation, const std::filesystem::path& from, const std::filesystem::path& to) {
  return take(operation,
              [&](const std::filesystem::path& named) { return same_path(named, from) || same_path(named, to); });
}

int take_file_fault(FileOperation operation, int fd) {
  return take(operation, [&](const std::filesystem::path& named) { return names_open_file(named, fd); });
}

}  // namespace detail
}  // namespace tolmak::platform
