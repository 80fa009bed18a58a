#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "platform/desktop/callback_guard.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace tolmak::platform::desktop {
namespace {

// An exception thrown inside work run by the main loop must not unwind
// through GLib (that aborts): one line on standard error, then exit 101.
TEST(CallbackGuardDeathTest, ExceptionInLoopCallbackExits101WithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        post_to_main_thread([] { throw std::bad_alloc(); });
        g_main_context_iteration(nullptr, TRUE);
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "^posted work: std::bad_alloc\n$");
  EXPECT_EXIT(contain("bridge", []() -> int { throw std::runtime_error("boom"); }), testing::ExitedWithCode(101),
              "^bridge: boom\n$");
}

TEST(CallbackGuard, PassesResultsThrough) { EXPECT_EQ(contain("x", [] { return 7; }), 7); }

}  // namespace
}  // namespace tolmak::platform::desktop
