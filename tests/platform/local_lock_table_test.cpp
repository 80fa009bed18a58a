#include "platform/local_lock_table.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolmak::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Blocks until `count` threads hold or wait for `key`.
void wait_for_users(LocalLockTable& table, std::string_view key, std::size_t count) {
  while (table.users(key) != count) std::this_thread::yield();
}

// A release hands the lock to the longest waiter: a thread arriving just then
// cannot take it first, and the waiters get it in their order of arrival.
TEST(LocalLockTable, ReleaseHandsTheLockToWaitersInArrivalOrder) {
  LocalLockTable table;
  auto first = table.acquire("k", Steady::now());
  ASSERT_TRUE(first);

  std::mutex order_mutex;
  std::vector<char> order;
  std::atomic<bool> checked{false};  // the waiters keep the lock until the newcomer has tried
  auto waiter = [&](char id) {
    return std::thread([&, id] {
      auto hold = table.acquire("k", Steady::now() + 60s);
      ASSERT_TRUE(hold);
      {
        std::lock_guard<std::mutex> l(order_mutex);
        order.push_back(id);
      }
      while (!checked) std::this_thread::yield();
    });
  };
  std::thread a = waiter('a');
  wait_for_users(table, "k", 2);
  std::thread b = waiter('b');
  wait_for_users(table, "k", 3);

  first->release();
  EXPECT_FALSE(table.acquire("k", Steady::now())) << "a newcomer overtook the queued waiters";
  checked = true;
  a.join();
  b.join();
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(table.entries(), 0u);
}

// Entries live only while someone holds or waits: a waiter that gives up
// leaves the queue, and the last release removes the entry.
TEST(LocalLockTable, EntriesGoAwayWithTheirLastUser) {
  LocalLockTable table;
  {
    std::vector<LocalLockHold> holds;
    for (int i = 0; i < 50; ++i) {
      auto hold = table.acquire("name-" + std::to_string(i), Steady::now());
      ASSERT_TRUE(hold);
      holds.push_back(std::move(*hold));
    }
    EXPECT_EQ(table.entries(), 50u);
  }
  EXPECT_EQ(table.entries(), 0u);

  auto held = table.acquire("k", Steady::now());
  ASSERT_TRUE(held);
  EXPECT_FALSE(table.acquire("k", Steady::now() + 20ms));
  EXPECT_EQ(table.users("k"), 1u);
  LocalLockHold moved = std::move(*held);
  held->release();  // the emptied hold has nothing to give up
  EXPECT_EQ(table.users("k"), 1u);
  moved.release();
  EXPECT_EQ(table.entries(), 0u);
  EXPECT_TRUE(table.acquire("k", Steady::now()));
}

}  // namespace
}  // namespace tolmak::platform
