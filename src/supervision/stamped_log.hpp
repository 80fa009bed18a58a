// Lines of the supervision logs: "<unix ms> <text>\n", appended through one
// append-mode open of the file, its folder created first. 0 stands for a
// clock that reads earlier than 1970.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"

namespace tolmak::supervision {

inline std::uint64_t unix_millis_or_zero(const Clock& clock) {
  const std::int64_t ms = unix_millis(clock);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A line that cannot be written is lost; nothing is reported.
void append_stamped_line(const std::filesystem::path& path, std::string_view text, const Clock& clock);

}  // namespace tolmak::supervision
