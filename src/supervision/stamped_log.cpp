/*
 * Appends one time-stamped line to a supervision log, creating its folder first; every failure
 * along the way returns silently.
 */
#include "supervision/stamped_log.hpp"

#include <string>

#include "platform/files.hpp"

namespace tolmak::supervision {

void append_stamped_line(const std::filesystem::path& path, std::string_view text, const Clock& clock) {
  const std::filesystem::path parent = path.parent_path();
  // A path without a folder part or a file name writes nothing.
  if (parent.empty() || path.filename().empty()) return;
  if (!platform::create_directories(parent)) return;
  auto file = platform::open_for_append(path);
  if (!file) return;
  std::string line = std::to_string(unix_millis_or_zero(clock));
  line += ' ';
  line += text;
  line += '\n';
  (void)file->write_all(line);
  (void)file->close();
}

}  // namespace tolmak::supervision
