/*
 * Checks that Guarded breaks its lock when a holder unwinds or calls mark_broken, that
 * constant_time_equal compares both length and content, and that SecureBuffer moves ownership and
 * truncates with a terminating zero.
 */
#include "common/guarded.hpp"
#include "common/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tolmak {
namespace {

TEST(Guarded, HolderThatUnwindsLeavesTheLockBroken) {
  Guarded<int> value(1);
  {
    auto g = value.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(value.broken());
  // The throw happens while the guard is alive, so its destructor runs during unwinding. That
  // alone must mark the lock broken, after which lock() returns empty.
  std::thread t([&] {
    try {
      auto g = value.lock();
      throw std::runtime_error("invariant");
    } catch (...) {
    }
  });
  t.join();
  EXPECT_TRUE(value.broken());
  EXPECT_FALSE(value.lock().has_value());
}

TEST(Guarded, ExplicitBreak) {
  Guarded<int> value;
  {
    auto g = value.lock();
    // mark_broken breaks the lock with no exception involved.
    g->mark_broken();
  }
  EXPECT_FALSE(value.lock().has_value());
}

TEST(ConstantTimeEqual, LengthAndContent) {
  auto b = [](const char* s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s), std::char_traits<char>::length(s));
  };
  // Equal texts match, and the empty pair counts as equal. A shorter text on either side fails,
  // and so does a change of case.
  EXPECT_TRUE(constant_time_equal(b("vzk_abc"), b("vzk_abc")));
  EXPECT_FALSE(constant_time_equal(b("vzk_abc"), b("vzk_ab")));
  EXPECT_FALSE(constant_time_equal(b("vzk_ab"), b("vzk_abc")));
  EXPECT_FALSE(constant_time_equal(b("vzk_abc"), b("VZK_abc")));
  EXPECT_TRUE(constant_time_equal(b(""), b("")));
  // A missing byte counts as 0, but the length difference still fails.
  const unsigned char with_zero[] = {'a', 0};
  EXPECT_FALSE(constant_time_equal(b("a"), std::span<const unsigned char>(with_zero, 2)));
}

TEST(SecureBuffer, MovesOwnershipAndTruncates) {
  SecureBuffer a = SecureBuffer::copy_of("secret");
  SecureBuffer b = std::move(a);
  // The moved-from buffer must report empty, so the secret has a single owner.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "secret");
  b.truncate(3);
  EXPECT_EQ(b.view(), "sec");
  // Truncating to 3 leaves a zero byte at index 3, so data() stays terminated after the shorter
  // view.
  EXPECT_EQ(b.data()[3], 0);
}

}  // namespace
}  // namespace tolmak
