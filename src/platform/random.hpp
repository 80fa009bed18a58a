// Cryptographically secure random bytes from the kernel (getrandom(2)), for
// key ids and secrets. Blocks only until the kernel's generator is seeded.
#pragma once

#include <expected>
#include <span>

namespace tolmak::platform {

struct RandomError {
  int code = 0;  // errno of getrandom
};

// Fills every byte of `out`, or fails; never returns a partly filled buffer as success.
std::expected<void, RandomError> fill_random(std::span<unsigned char> out);

}  // namespace tolmak::platform
