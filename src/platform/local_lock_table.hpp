// The in-process half of the named locks: one lock per key (a lock file's
// path) that the threads of this process queue for, first come first served,
// and that a release hands straight to the longest waiter, so no thread of
// this process ever polls for another. An entry exists only while some thread
// holds or waits for its key: the table never has more entries than such
// threads. The table must outlive every hold taken from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolmak::platform {

class LocalLockTable;

namespace local_lock_detail {

struct Waiter {
  std::condition_variable wake;
  bool granted = false;  // set by the releasing thread, under the table's mutex
};

// A key has an entry exactly while it is held; the entry is its waiters in
// arrival order, each living on its own thread's stack.
using Entries = std::map<std::string, std::deque<Waiter*>, std::less<>>;

}  // namespace local_lock_detail

// Owns one held key of a table; destroying (or release()) gives it up.
class LocalLockHold {
 public:
  LocalLockHold() = default;
  ~LocalLockHold() { release(); }
  LocalLockHold(LocalLockHold&& other) noexcept;
  LocalLockHold& operator=(LocalLockHold&& other) noexcept;
  LocalLockHold(const LocalLockHold&) = delete;
  LocalLockHold& operator=(const LocalLockHold&) = delete;

  bool held() const { return table_ != nullptr; }
  void release();

 private:
  friend class LocalLockTable;
  LocalLockHold(LocalLockTable* table, local_lock_detail::Entries::iterator entry) : table_(table), entry_(entry) {}
  LocalLockTable* table_ = nullptr;
  local_lock_detail::Entries::iterator entry_{};
};

class LocalLockTable {
 public:
  LocalLockTable() = default;
  LocalLockTable(const LocalLockTable&) = delete;
  LocalLockTable& operator=(const LocalLockTable&) = delete;

  // Waits until `deadline` for `key`; nullopt when the deadline comes first
  // (a deadline already passed tries once).
  std::optional<LocalLockHold> acquire(std::string_view key, std::chrono::steady_clock::time_point deadline);

  // Threads holding or waiting for `key` (0 when it has no entry).
  std::size_t users(std::string_view key);
  std::size_t entries();

 private:
  friend class LocalLockHold;
  void release(local_lock_detail::Entries::iterator entry);

  std::mutex mutex_;
  local_lock_detail::Entries entries_;  // guarded by mutex_
};

}  // namespace tolmak::platform
