#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <optional>

#include <gtest/gtest.h>

namespace tolmak::platform {
namespace {

constexpr std::uint64_t kUnlimited = RLIM_INFINITY;

TEST(DescriptorLimit, RaiseAimsAtTheHardLimitOrTheSystemMaximumAndNeverLowers) {
  // Linux refuses an unlimited hard limit on descriptors even to root, so
  // that branch is only reachable here.
  const struct {
    const char* label;
    std::uint64_t soft;
    std::uint64_t hard;
    std::optional<std::uint64_t> system_maximum;
    std::uint64_t raised;
  } cases[] = {
      {"finite hard limit, not the maximum", 1024, 524288, 1048576, 524288},
      {"already at the hard limit", 524288, 524288, 1048576, 524288},
      {"unlimited hard limit: the system maximum", 1024, kUnlimited, 1048576, 1048576},
      {"unlimited, maximum unreadable: kept", 1024, kUnlimited, std::nullopt, 1024},
      {"unlimited, soft above the maximum: kept", 2'000'000, kUnlimited, 1048576, 2'000'000},
      {"unlimited soft stays unlimited", kUnlimited, kUnlimited, 1048576, kUnlimited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raised_descriptor_limit(c.soft, c.hard, c.system_maximum), c.raised) << c.label;
  }
}

}  // namespace
}  // namespace tolmak::platform
