// The per-user base folder for application data (stands in for %LOCALAPPDATA%):
// $XDG_DATA_HOME when set and non-empty, else $HOME/.local/share. Read on
// every call; nothing is created. Callers apply their own refusal rules.
#pragma once

#include <optional>
#include <string>

namespace tolmak::platform {

// nullopt when neither XDG_DATA_HOME (non-empty) nor HOME is set. The text is
// returned as found (it may be relative or contain ".."; an empty HOME gives
// ".local/share"), for the callers' checks.
std::optional<std::string> local_app_data_base();

}  // namespace tolmak::platform
