// Injectable clock: wall time for stamps and file names, monotonic time for
// deadlines and rates. Production code takes a `const Clock&`; tests pass a
// ManualClock.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolmak {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The real clock; one shared instance, stateless.
const Clock& system_clock();

std::int64_t unix_millis(const Clock& clock);
std::int64_t unix_nanos(const Clock& clock);

class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return wall_; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }
  void advance(std::chrono::nanoseconds d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }

 private:
  std::chrono::system_clock::time_point wall_{};
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace tolmak
