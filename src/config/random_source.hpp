// Random bytes for key ids and secrets (injectable so tests can force
// failures and collisions). The production source is getrandom(2).
#pragma once

#include <expected>
#include <span>

namespace tolmak::config {

struct RandomUnavailable {};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` or fails.
  virtual std::expected<void, RandomUnavailable> fill(std::span<unsigned char> out) = 0;
};

class SystemRandomSource final : public RandomSource {
 public:
  std::expected<void, RandomUnavailable> fill(std::span<unsigned char> out) override;
};

}  // namespace tolmak::config
