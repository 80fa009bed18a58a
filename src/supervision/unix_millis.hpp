// Time stamps of the supervision files: Unix milliseconds, 0 when the clock
// reads earlier than 1970.
#pragma once

#include <cstdint>

#include "common/clock.hpp"

namespace tolmak::supervision {

inline std::uint64_t unix_millis_or_zero(const Clock& clock) {
  const std::int64_t ms = unix_millis(clock);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tolmak::supervision
