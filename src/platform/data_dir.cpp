#include "platform/data_dir.hpp"

#include <cstdlib>
#include <filesystem>

namespace tolmak::platform {

std::optional<std::string> local_app_data_base() {
  // Read on every call: nothing about the environment is cached.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && *data_home != '\0') return std::string(data_home);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  // A HOME set to "" is not absent: it yields the relative ".local/share",
  // which the callers refuse as not absolute.
  return (std::filesystem::path(home) / ".local" / "share").string();
}

}  // namespace tolmak::platform
