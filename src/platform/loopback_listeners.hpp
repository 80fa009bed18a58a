// Who listens on 127.0.0.1 at a port, from procfs: LISTEN rows of
// /proc/net/tcp (and ::ffff:127.0.0.1 rows of /proc/net/tcp6), the socket's
// inode matched to a process through /proc/PID/fd, the process's image from
// /proc/PID/exe and its arguments from /proc/PID/cmdline. No subprocess.
// Plus the bind test that tells whether such a port is free. Both keep no
// state and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolmak::platform {

struct LoopbackListener {
  std::uint32_t pid = 0;                  // 0: the owning process is not visible to us
  std::filesystem::path image;            // readlink of /proc/PID/exe; empty when pid is 0
  std::vector<std::string> command_line;  // argv, split at NUL bytes; empty when pid is 0
};

struct ListenerLookupError {
  enum class Kind {
    TableUnreadable,    // /proc/net/tcp cannot be read or a row cannot be parsed
    ProcessUnreadable,  // the owner's image or command line cannot be read
  };
  Kind kind = Kind::TableUnreadable;
  int error_code = 0;  // errno, 0 when the failure is not from a system call
  std::string what;
};

// The first LISTEN row in table order (IPv4 table first) bound to exactly
// 127.0.0.1:port; rows on any other address (0.0.0.0 included) are ignored.
// `known_pids` are searched for the socket before the rest of /proc.
std::expected<std::optional<LoopbackListener>, ListenerLookupError> find_loopback_listener(
    std::uint16_t port, std::span<const std::uint32_t> known_pids = {},
    const std::filesystem::path& proc_root = "/proc");

struct BindTestError {
  bool address_in_use = false;  // EADDRINUSE
  int error_code = 0;
  std::string what;
};

// Binds a close-on-exec TCP socket to 127.0.0.1:port with SO_REUSEADDR (a
// port whose last connection is in TIME_WAIT counts as free), listens, and
// closes it again at once.
std::expected<void, BindTestError> test_loopback_bind(std::uint16_t port);

}  // namespace tolmak::platform
