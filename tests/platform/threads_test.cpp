/*
 * Tests the thread helpers. A detached thread carries the short name at the OS level, while
 * started_thread_names lists the long one. An exception thrown on a joined thread still lets the
 * call report success. A requested stack size reaches the thread.
 */
#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <stdexcept>

namespace tolmak::platform {
namespace {

TEST(Threads, NamesTheThreadAndRecordsTheFullName) {
  // The promise holds the test until the detached thread has read its own name; the spawn call
  // itself does not wait.
  std::promise<std::string> os_name;
  ASSERT_TRUE(spawn_detached({"tolmak-runtime-watchdog-test", "tlk-rt-watchdog-and-more"}, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name.set_value(buf);
  }));
  EXPECT_EQ(os_name.get_future().get(), "tlk-rt-watchdog");  // cut to the 15 bytes Linux allows
  const auto names = started_thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "tolmak-runtime-watchdog-test"), names.end());
}

TEST(Threads, ExceptionsEndOnlyTheirThreadAndStackSizeIsApplied) {
  ASSERT_TRUE(run_on_thread_and_join({"tolmak-throws", "tlk-throws"}, [] { throw std::runtime_error("x"); }));
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_thread_and_join(
      {"tolmak-context", "tlk-context"},
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      {.stack_size = 8u << 20}));
  EXPECT_GE(stack, 8u << 20);
}

}  // namespace
}  // namespace tolmak::platform
