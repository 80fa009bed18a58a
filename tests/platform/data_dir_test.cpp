/*
 * Checks that local_app_data_base takes a non-empty XDG_DATA_HOME as it stands, else HOME with
 * .local/share appended after any trailing slash, else nothing, and rereads the environment on
 * every call.
 */
#include "platform/data_dir.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/support/scoped_env.hpp"

namespace tolmak::platform {
namespace {

TEST(LocalAppDataBase, FollowsTheEnvironmentOnEveryCall) {
  struct Case {
    const char* label;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // An empty HOME still counts as set and gives the relative .local/share, while an unset HOME
  // with an empty XDG_DATA_HOME gives nothing.
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME wins", "/data/xdg", "/home/u", "/data/xdg"},
      {"XDG_DATA_HOME alone", "/data/xdg", std::nullopt, "/data/xdg"},
      {"empty XDG_DATA_HOME counts as unset", "", "/home/u", "/home/u/.local/share"},
      {"HOME only", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"HOME with a trailing slash", std::nullopt, "/home/u/", "/home/u/.local/share"},
      // Returned as found; the callers refuse relative or odd paths themselves.
      {"relative XDG_DATA_HOME", "rel/data", "/home/u", "rel/data"},
      {"dot-dot in HOME", std::nullopt, "/home/../u", "/home/../u/.local/share"},
      // Set but empty is not unset: the relative result is refused by the callers.
      {"empty HOME", std::nullopt, "", ".local/share"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt},
      {"both empty", "", "", ".local/share"},
      {"empty XDG_DATA_HOME, no HOME", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    // Both variables are set on every pass, nullopt included, so no case depends on what the
    // previous one left.
    env.set("HOME", c.home);
    EXPECT_EQ(local_app_data_base(), c.expected);
  }
}

}  // namespace
}  // namespace tolmak::platform
