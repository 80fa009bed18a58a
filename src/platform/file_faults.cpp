#include "platform/file_faults.hpp"

#include <atomic>
#include <mutex>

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

}  // namespace

ScopedFileFault::ScopedFileFault(FileFault fault) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.fault = fault;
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

int take_file_fault(FileOperation operation) {
  auto& s = slot();
  if (!s.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(s.mutex);
  if (!s.armed.load(std::memory_order_relaxed) || s.fault.operation != operation) return 0;
  if (s.fault.skip > 0) {
    --s.fault.skip;
    return 0;
  }
  s.armed.store(false, std::memory_order_release);
  s.fired_generation = s.generation;
  return s.fault.error;
}

}  // namespace detail
}  // namespace tolmak::platform
