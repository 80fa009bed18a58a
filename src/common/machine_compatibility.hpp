// The compatibility verdict, decided once at start-up and shared read-only.
// It sits here because the configuration commands and the shell both read it.
#pragma once

#include <string_view>

namespace tolmak {

// Answered by every guarded command on an incompatible machine.
inline constexpr std::string_view kIncompatibleMachineText = "您的电脑无法运行该软件";

struct MachineCompatibilityState {
  bool incompatible = true;
};

}  // namespace tolmak
