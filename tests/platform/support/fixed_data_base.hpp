// A per-user data base that is always the given folder, for code that asks
// for it through a platform::AppDataBaseSource.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/data_dir.hpp"

namespace tolmak::platform::testing {

inline AppDataBaseSource fixed_data_base(const std::filesystem::path& base) {
  return [text = base.string()] { return std::optional<std::string>(text); };
}

}  // namespace tolmak::platform::testing
