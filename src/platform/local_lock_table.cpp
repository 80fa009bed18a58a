/*
 * Gives each key to one thread at a time. acquire either creates the key's entry and returns at
 * once, or queues a Waiter on its own stack and sleeps until a release pops it and sets granted. A
 * grant hands the entry straight to the waiter, so only a release that finds the queue empty
 * erases it. LocalLockHold keeps the table pointer and the map iterator, which stays valid because
 * std::map iterators survive the insertion and erasure of other entries.
 */
#include "platform/local_lock_table.hpp"

#include <algorithm>
#include <utility>

namespace tolmak::platform {

// Nulling the source's table_ means only one hold can release the entry.
LocalLockHold::LocalLockHold(LocalLockHold&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_) {}

LocalLockHold& LocalLockHold::operator=(LocalLockHold&& other) noexcept {
  if (this != &other) {
    // Gives up any key this hold already owns before taking over the other's.
    release();
    table_ = std::exchange(other.table_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void LocalLockHold::release() {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->release(entry_);
}

std::optional<LocalLockHold> LocalLockTable::acquire(std::string_view key,
                                                     std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // try_emplace inserts an empty queue only when the key has no entry, and an insertion means
  // nobody held the key.
  auto [it, unheld] = entries_.try_emplace(std::string(key));
  if (unheld) return LocalLockHold(this, it);
  std::deque<local_lock_detail::Waiter*>& queue = it->second;
  // self lives on this stack. Every way out of the loop has either been popped by the releaser or
  // erases itself, so the queue never points into a dead frame.
  local_lock_detail::Waiter self;
  queue.push_back(&self);
  // The loop absorbs spurious wakeups: only granted ends the wait.
  while (!self.granted) {
    // A grant that races with the deadline still counts: the holder has
    // already passed the lock on to us.
    if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && !self.granted) {
      queue.erase(std::find(queue.begin(), queue.end(), &self));  // the holder keeps the entry
      return std::nullopt;
    }
  }
  return LocalLockHold(this, it);
}

void LocalLockTable::release(local_lock_detail::Entries::iterator it) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<local_lock_detail::Waiter*>& queue = it->second;
  if (queue.empty()) {
    entries_.erase(it);
    return;
  }
  local_lock_detail::Waiter* next = queue.front();
  queue.pop_front();
  // granted is set under the mutex, so the waiter sees it as soon as it gets the lock back.
  next->granted = true;
  next->wake.notify_one();
}

std::size_t LocalLockTable::users(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  // Counts the holder plus the queued waiters.
  return it == entries_.end() ? 0 : 1 + it->second.size();
}

std::size_t LocalLockTable::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace tolmak::platform
