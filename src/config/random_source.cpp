/*
 * Production RandomSource: forwards to the platform fill and turns its false result into
 * RandomUnavailable.
 */
#include "config/random_source.hpp"

#include "platform/random.hpp"

namespace tolmak::config {

std::expected<void, RandomUnavailable> SystemRandomSource::fill(std::span<unsigned char> out) {
  if (!platform::fill_random(out)) return std::unexpected(RandomUnavailable{});
  return {};
}

}  // namespace tolmak::config
