/*
 * Backs the Clock interface with the standard system and steady clocks, and turns a clock's wall
 * time into integer Unix milliseconds or nanoseconds.
 */
#include "common/clock.hpp"

namespace tolmak {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  // A function-local static, built once on first use and shared by every caller.
  static const SystemClock clock;
  return clock;
}

std::int64_t unix_millis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

std::int64_t unix_nanos(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
}

}  // namespace tolmak
