/*
 * Checks collect_model_ids against parsed JSON answers: it takes the string "id" of each object in
 * a top-level "data" array, skips ids that are empty, longer than 128 bytes or hold a space,
 * colon, slash or non-ASCII byte, and stops at 16 ids or at a caller's limit. Skipped elements do
 * not count toward the limit, and any other answer shape yields no ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/model_ids.hpp"

namespace tolmak::net {
namespace {

using Ids = std::vector<std::string>;

struct Case {
  std::string name;
  std::string answer;
  Ids expected;
};

// Builds count ids from m0 upward, e.g. numbered(2) is {"data":[{"id":"m0"},{"id":"m1"}]}; its
// first nine characters are the {"data":[ prefix that substr(9) cuts off.
std::string numbered(int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  return "{\"data\":[" + data + "]}";
}

TEST(CollectModelIds, Table) {
  Ids first16;
  for (int i = 0; i < 16; ++i) first16.push_back("m" + std::to_string(i));
  const std::vector<Case> cases = {
      {"mixed elements",
       R"({"data":[{"id":"m1"},{"id":""},{"id":"a b"},{"id":7},{"name":"x"},"m2",{"id":"m.2_x-3"}]})",
       {"m1", "m.2_x-3"}},
      {"twenty ids", numbered(20), first16},
      {"exactly sixteen", numbered(16), first16},
      {"128 bytes taken, 129 skipped",
       R"({"data":[{"id":")" + std::string(129, 'a') + R"("},{"id":")" + std::string(128, 'b') + "\"}]}",
       {std::string(128, 'b')}},
      {"colon, slash and non-ASCII skipped", R"({"data":[{"id":"a:b"},{"id":"a/b"},{"id":"é"},{"id":"ok"}]})", {"ok"}},
      {"skipped elements do not count",
       R"({"data":[{"id":""},{"id":null},[],)" + numbered(17).substr(9), first16},
      {"no data", R"({"object":"list"})", {}},
      {"data not an array", R"({"data":{"id":"m"}})", {}},
      {"an array answer", R"([{"id":"m"}])", {}},
      {"a number", "42", {}},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.answer);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(collect_model_ids(*value), c.expected) << c.name;
  }
}

TEST(CollectModelIds, HonoursACallerLimit) {
  EXPECT_EQ(collect_model_ids(*json::parse(numbered(5)), 2), (Ids{"m0", "m1"}));
  EXPECT_EQ(collect_model_ids(*json::parse(numbered(5)), 0), Ids{});
}

}  // namespace
}  // namespace tolmak::net
