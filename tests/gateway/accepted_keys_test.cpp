#include "gateway/accepted_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolmak::gateway {
namespace {

std::vector<net::HeaderField> bearer(const std::string& value) { return {{"Authorization", value}}; }

// A request is known by a key it presents in any accepted form; a malformed
// or absent key is never known; the oldest key is forgotten past the bound.
TEST(AcceptedKeys, KnowsAcceptedKeysInEitherHeaderUpToTheBound) {
  AcceptedKeys keys;
  const std::string first = "vzk_first_key";
  keys.remember(SecureBuffer::copy_of(first));
  keys.remember(SecureBuffer::copy_of(first));  // known already: not counted twice
  EXPECT_TRUE(keys.presented_by(bearer("Bearer " + first)));
  EXPECT_TRUE(keys.presented_by(std::vector<net::HeaderField>{{"x-api-key", first}}));
  for (const std::string& unknown :
       std::vector<std::string>{"Bearer vzk_other", "Bearer " + first + "x", "Bearer", "Basic " + first}) {
    EXPECT_FALSE(keys.presented_by(bearer(unknown))) << unknown;
  }
  EXPECT_FALSE(keys.presented_by({}));

  for (std::size_t i = 1; i < AcceptedKeys::kMostRemembered; ++i) {
    keys.remember(SecureBuffer::copy_of("vzk_key_" + std::to_string(i)));
  }
  EXPECT_TRUE(keys.presented_by(bearer("Bearer " + first))) << "forgotten before the bound";
  keys.remember(SecureBuffer::copy_of("vzk_one_more"));
  EXPECT_FALSE(keys.presented_by(bearer("Bearer " + first))) << "the oldest kept past the bound";
  EXPECT_TRUE(keys.presented_by(bearer("Bearer vzk_one_more")));
  EXPECT_TRUE(keys.presented_by(bearer("Bearer vzk_key_1")));
}

}  // namespace
}  // namespace tolmak::gateway
