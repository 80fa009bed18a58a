#include "platform/loopback_listeners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "platform/files.hpp"

namespace tolmak::platform {
namespace {

// Caps of 256 MiB and 4 MiB for read_file_limited. procfs files state size 0, so these caps bound
// the streamed read.
constexpr std::uint64_t kTableLimit = 256u << 20;
constexpr std::uint64_t kCommandLineLimit = 4u << 20;

std::unexpected<ListenerLookupError> lookup_failure(ListenerLookupError::Kind kind, int code, std::string what) {
  return std::unexpected(ListenerLookupError{kind, code, std::move(what)});
}

template <typename T>
bool parse_hex(std::string_view hex, T& out) {
  // The whole text must parse. "1F90" gives 8080, "1F9G" fails because parsing stops short, and a
  // value too large for T gives result_out_of_range.
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), out, 16);
  return !hex.empty() && ec == std::errc{} && end == hex.data() + hex.size();
}

// Exactly eight hex digits per 32-bit word.
bool parse_hex32(std::string_view hex, std::uint32_t& out) { return hex.size() == 8 && parse_hex(hex, out); }

// procfs prints each 32-bit word of the address as the value in host byte
// order; copying the value back into memory gives the address bytes.
bool address_is_loopback(std::string_view hex, bool ipv6) {
  if (!ipv6) {
    std::uint32_t word = 0;
    if (!parse_hex32(hex, word)) return false;
    unsigned char bytes[4];
    std::memcpy(bytes, &word, 4);
    return bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
  }
  if (hex.size() != 32) return false;
  unsigned char bytes[16];
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex32(hex.substr(static_cast<std::size_t>(i) * 8, 8), word)) return false;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  static constexpr unsigned char kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return std::memcmp(bytes, kMapped, 16) == 0;
}

// Splits at runs of spaces (procfs pads its columns).
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Example: "  0: 0100007F:1F90" gives ["0:", "0100007F:1F90"]; a line of spaces alone gives no
  // columns.
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The inode of the first matching LISTEN row, 0 when none; nullopt when the
// table is malformed.
std::optional<std::uint64_t> find_listening_inode(std::string_view table, std::uint16_t port, bool ipv6) {
  std::optional<std::uint64_t> inode = 0;
  bool header = true;
  text::for_each_line(table, [&](std::string_view line) {
    // Skips the first line, the column header: exchange returns true once and then leaves header
    // false.
    if (std::exchange(header, false)) return true;
    const auto cols = columns(line);
    if (cols.empty()) return true;
    // Rows need the local address (column 1), the state (column 3) and the inode (column 9). A
    // shorter row marks the whole table as malformed and returns false, as a match also does, so
    // the scan ends.
    if (cols.size() < 10) {
      inode.reset();
      return false;
    }
    if (cols[3] != "0A") return true;  // TCP_LISTEN
    const std::string_view local = cols[1];
    const std::size_t colon = local.find(':');
    unsigned row_port = 0;
    // The port is the hex part after the colon. It is parsed into unsigned, so a value above 65535
    // simply never equals `port`.
    if (colon == std::string_view::npos || !parse_hex(local.substr(colon + 1), row_port)) {
      inode.reset();
      return false;
    }
    if (row_port != port || !address_is_loopback(local.substr(0, colon), ipv6)) return true;
    std::uint64_t found = 0;
    // The inode column is decimal, unlike the address columns.
    const auto [end, ec] = std::from_chars(cols[9].data(), cols[9].data() + cols[9].size(), found);
    if (ec != std::errc{} || end != cols[9].data() + cols[9].size()) {
      inode.reset();
    } else {
      inode = found;
    }
    return false;
  });
  return inode;
}

struct DirCloser {
  // Closes the directory stream when the Dir goes out of scope.
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool all_digits(const char* s) {
  // An empty name is not a pid.
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors is the socket `link` names.
bool process_holds(const std::filesystem::path& proc_root, std::string_view pid, const std::string& link) {
  const std::string fd_dir = (proc_root / std::string(pid) / "fd").string();
  Dir dir(::opendir(fd_dir.c_str()));
  // An fd folder that cannot be opened, as for another user's process or one that has exited,
  // counts as not holding the socket.
  if (!dir) return false;
  char target[64];
  std::string entry_path;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!all_digits(entry->d_name)) continue;
    entry_path.assign(fd_dir).append("/").append(entry->d_name);
    // readlink does not NUL-terminate, so the length is compared first. A target that fills all 64
    // bytes cannot equal the shorter "socket:[...]" text.
    const ssize_t n = ::readlink(entry_path.c_str(), target, sizeof target);
    if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) return true;
  }
  return false;
}

std::uint32_t find_socket_owner(const std::filesystem::path& proc_root, std::uint64_t inode,
                                std::span<const std::uint32_t> known_pids) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  // Known pids are tried first, which can spare a full scan of the root. Zero entries are skipped.
  for (std::uint32_t pid : known_pids) {
    if (pid != 0 && process_holds(proc_root, std::to_string(pid), link)) return pid;
  }
  Dir proc(::opendir(proc_root.c_str()));
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    if (process_holds(proc_root, entry->d_name, link)) {
      std::uint32_t pid = 0;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      const auto [p, ec] = std::from_chars(entry->d_name, end, pid);
      // A name too large for uint32 fails the parse, and the scan goes on.
      if (ec == std::errc{} && p == end) return pid;
    }
  }
  return 0;
}

std::vector<std::string> split_at_nul(std::string_view bytes) {
  std::vector<std::string> args;
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    // Example: "a\0b\0" gives ["a", "b"] because the trailing NUL leaves an empty view; "a\0\0b"
    // keeps an empty middle argument.
    args.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace

std::expected<std::optional<LoopbackListener>, ListenerLookupError> find_loopback_listener(
    std::uint16_t port, std::span<const std::uint32_t> known_pids, const std::filesystem::path& proc_root) {
  using Kind = ListenerLookupError::Kind;
  std::uint64_t inode = 0;
  // IPv4 is checked first, and a match there skips tcp6.
  for (const bool ipv6 : {false, true}) {
    auto table = read_file_limited(proc_root / "net" / (ipv6 ? "tcp6" : "tcp"), kTableLimit);
    if (!table) {
      // A kernel without IPv6 has no tcp6 table: nothing can listen there.
      if (ipv6 && table.error().code == ENOENT) break;
      return lookup_failure(Kind::TableUnreadable, table.error().code, "read TCP listener table");
    }
    auto found = find_listening_inode(*table, port, ipv6);
    // A malformed table is reported as TableUnreadable with code 0, because no errno applies.
    if (!found) return lookup_failure(Kind::TableUnreadable, 0, "TCP listener table is malformed");
    if (*found != 0) {
      inode = *found;
      break;
    }
  }
  // No listener is a success with an empty optional, which stays distinct from a failed lookup.
  if (inode == 0) return std::optional<LoopbackListener>{};

  LoopbackListener listener;
  listener.pid = find_socket_owner(proc_root, inode, known_pids);
  if (listener.pid == 0) return listener;  // another user's process: not visible
  const std::filesystem::path process_dir = proc_root / std::to_string(listener.pid);
  std::error_code ec;
  // The error_code overload reports failure without throwing; the failure becomes
  // ProcessUnreadable.
  listener.image = std::filesystem::read_symlink(process_dir / "exe", ec);
  if (ec) return lookup_failure(Kind::ProcessUnreadable, ec.value(), "readlink exe: " + ec.message());
  auto command_line = read_file_limited(process_dir / "cmdline", kCommandLineLimit);
  if (!command_line) {
    return lookup_failure(Kind::ProcessUnreadable, command_line.error().code, "read cmdline");
  }
  listener.command_line = split_at_nul(*command_line);
  return listener;
}

std::expected<void, BindTestError> test_loopback_bind(std::uint16_t port) {
  // errno is copied before building the message can change it; the first field is true only for
  // EADDRINUSE.
  auto failure = [](const char* step) {
    const int error = errno;
    return std::unexpected(BindTestError{error == EADDRINUSE, error, std::string(step) + ": " + std::strerror(error)});
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  // owner closes the socket on every return, so the test releases the port straight away.
  FileHandle owner(fd);
  const int one = 1;
  // SO_REUSEADDR keeps sockets lingering in TIME_WAIT from making the port look busy.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failure("setsockopt");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failure("bind");
  // A success needs listen to work as well as bind.
  if (::listen(fd, 1) != 0) return failure("listen");
  return {};
}

}  // namespace tolmak::platform
