// One point in monotonic time that bounds a whole exchange; every wait on the
// socket asks it how long it may still block.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace tolmak::platform {

class Deadline {
 public:
  // A budget of zero or less has passed at once; a huge one is cut to a year
  // so the time point cannot overflow.
  explicit Deadline(std::chrono::milliseconds budget)
      : at_(std::chrono::steady_clock::now() +
            std::clamp(budget, std::chrono::milliseconds{0}, std::chrono::milliseconds{std::chrono::hours(24 * 365)})) {}

  bool passed() const { return std::chrono::steady_clock::now() >= at_; }
  std::chrono::steady_clock::time_point time_point() const { return at_; }
  // Earlier first, so std::min of two deadlines is the one that comes first.
  friend bool operator<(const Deadline& a, const Deadline& b) { return a.at_ < b.at_; }

  // Milliseconds left for poll(), rounded up so a wait never ends early and
  // spins; 0 once the deadline has passed.
  int poll_timeout_ms() const {
    const auto left = at_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

}  // namespace tolmak::platform
