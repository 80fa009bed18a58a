// The per-user base folder for application data (stands in for %LOCALAPPDATA%):
// $XDG_DATA_HOME when set and non-empty, else $HOME/.local/share. Read on
// every call; nothing is created. Callers apply their own refusal rules.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tolmak::platform {

// nullopt when neither XDG_DATA_HOME (non-empty) nor HOME is set. The text is
// returned as found (it may be relative or contain ".."; an empty HOME gives
// ".local/share"), for the callers' checks.
std::optional<std::string> local_app_data_base();

// Where a subsystem asks for the per-user data base, afresh on every use:
// the product passes local_app_data_base, tests a folder of their own. An
// empty function reads as no base at all.
using AppDataBaseSource = std::function<std::optional<std::string>()>;

inline std::optional<std::string> read_app_data_base(const AppDataBaseSource& source) {
  return source ? source() : std::nullopt;
}

}  // namespace tolmak::platform
