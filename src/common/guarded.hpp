// Guarded<T>: a value behind a mutex that remembers a holder which left by
// unwinding (an exception, a failed invariant), like a poisoned lock. Later
// users see `broken` and report their own error text instead of trusting T.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace tolmak {

struct LockBroken {};

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), depth_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > depth_) owner_->broken_ = true;
    }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), depth_(other.depth_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the lock broken explicitly (a holder that gives up half-way).
    void mark_broken() { owner_->broken_ = true; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int depth_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Locks; fails (after releasing the mutex again) when an earlier holder broke it.
  std::expected<Guard, LockBroken> lock() {
    Guard g(*this);
    if (broken_) return std::unexpected(LockBroken{});
    return g;
  }

  bool broken() {
    std::lock_guard<std::mutex> l(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  T value_{};
};

// A lock that guards no data (the configuration commands' in-process lock).
struct Unit {};
using GuardedLock = Guarded<Unit>;

}  // namespace tolmak
