// TOLMAK_TEST_SUPERVISION for tolmak-invoke: a JSON file whose members
// replace the supervision settings (runtimePort, watchdogPeriodMs) and ask
// for the runtime watchdog at start (startWatchdog). Test programs only.
#pragma once

#include <expected>
#include <string>

#include "supervision/supervision_settings.hpp"

namespace tolmak::tools {

struct SupervisionSeam {
  supervision::SupervisionSettings settings;
  bool start_watchdog = false;
};

// The production defaults when the variable is unset; otherwise the file's
// values, or the reason the file is refused.
std::expected<SupervisionSeam, std::string> read_supervision_seam();

}  // namespace tolmak::tools
