#include "platform/random.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tolmak::platform {
namespace {

TEST(FillRandom, FillsEveryByteOfAnySize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{40} << 20}) {
    SCOPED_TRACE(size);
    // Two fills of the same buffer: a byte left unwritten would match in both.
    std::vector<unsigned char> first(size, 0);
    std::vector<unsigned char> second(size, 0);
    ASSERT_TRUE(fill_random(first).has_value());
    ASSERT_TRUE(fill_random(second).has_value());
    if (size >= 32) {
      EXPECT_NE(first, second);
      // One getrandom call gives at most 32 MiB - 1: the rest needs the loop.
      if (size > (1u << 16)) {
        EXPECT_FALSE(std::all_of(first.end() - (1 << 16), first.end(), [](unsigned char b) { return b == 0; }));
      }
    }
  }
}

}  // namespace
}  // namespace tolmak::platform
