// The fixed settings of runtime supervision. The product always runs with the
// defaults; only this project's test driver replaces them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tolmak::supervision {

inline constexpr std::string_view kRuntimeHost = "127.0.0.1";
inline constexpr std::uint16_t kRuntimePort = 18081;
inline constexpr std::uint16_t kRefusedPort = 18080;

struct SupervisionSettings {
  std::uint16_t runtime_port = kRuntimePort;            // every use of the runtime port
  std::chrono::milliseconds watchdog_period{5000};      // sleep after each watchdog cycle
};

}  // namespace tolmak::supervision
