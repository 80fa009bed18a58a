#include "platform/local_lock_table.hpp"

#include <algorithm>
#include <utility>

namespace tolmak::platform {

LocalLockHold::LocalLockHold(LocalLockHold&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_) {}

LocalLockHold& LocalLockHold::operator=(LocalLockHold&& other) noexcept {
  if (this != &other) {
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
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), local_lock_detail::Entry{}).first;
  local_lock_detail::Entry& entry = it->second;
  ++entry.users;
  // A free entry never has waiters: a release with waiters hands the lock on.
  if (!entry.held) {
    entry.held = true;
    return LocalLockHold(this, it);
  }
  local_lock_detail::Waiter self;
  entry.queue.push_back(&self);
  while (!self.granted) {
    // A grant that races with the deadline still counts: the holder has
    // already passed the lock on to us.
    if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && !self.granted) {
      entry.queue.erase(std::find(entry.queue.begin(), entry.queue.end(), &self));
      --entry.users;  // the holder is still a user, so the entry stays
      return std::nullopt;
    }
  }
  return LocalLockHold(this, it);
}

void LocalLockTable::release(local_lock_detail::Entries::iterator it) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_lock_detail::Entry& entry = it->second;
  --entry.users;
  if (!entry.queue.empty()) {
    local_lock_detail::Waiter* next = entry.queue.front();
    entry.queue.pop_front();
    next->granted = true;
    next->wake.notify_one();
    return;
  }
  entry.held = false;
  if (entry.users == 0) entries_.erase(it);
}

std::size_t LocalLockTable::users(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.users;
}

std::size_t LocalLockTable::entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace tolmak::platform
