// The compatibility verdict, decided once at start-up and shared read-only.
#pragma once

#include <string_view>

namespace tolmak::shell {

// Answered by every guarded command on an incompatible machine.
inline constexpr std::string_view kIncompatibleMachineText = "您的电脑无法运行该软件";

struct MachineCompatibilityState {
  bool incompatible = true;
};

}  // namespace tolmak::shell
