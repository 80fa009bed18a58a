/*
 * Each reader opens one file under the given roots with read_info_file and hands its text to the
 * matching parser; a missing or unreadable file gives the empty default. Volume sizes are the one
 * part that can block: each mount point's query runs on a detached thread that shares a
 * PendingSpace with the caller through a shared_ptr. The caller waits only until the earlier of a
 * per-mount and an overall Deadline, so a hung query is abandoned rather than waited for. Display
 * adapters come from the sorted PCI device directory names, filtered by class before the other
 * attribute files are read.
 */
#include "platform/system_info.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <limits>
#include <set>
#include <system_error>

#include "common/text.hpp"
#include "platform/deadline.hpp"
#include "platform/threads.hpp"
#include "platform/unique_fd.hpp"

namespace tolmak::platform {
namespace {

namespace fs = std::filesystem;

// procfs and sysfs files report size 0, so they are read in chunks; anything
// larger than this is not a file these readers expect.
constexpr std::size_t kMaxInfoFileBytes = 16u << 20;

// Reads to end of file in 8 KiB chunks, retrying reads cut short by EINTR. An open failure, a read
// error or growth past kMaxInfoFileBytes yields nullopt, never partial content; exactly the limit
// is still accepted.
std::optional<std::string> read_info_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string content;
  std::array<char, 8192> chunk{};
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxInfoFileBytes) {
      ok = false;
      break;
    }
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (!ok) return std::nullopt;
  return content;
}

// Runs of spaces are skipped, so "  a  b " gives {"a", "b"}. Only ' ' separates, so tabs stay
// inside fields. The views point into `line` and must not outlive it.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == ' ') {
      ++pos;
      continue;
    }
    // find returns npos when no space follows; min clamps that to the end of the line.
    const auto end = std::min(line.find(' ', pos), line.size());
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// "0x10de\n" -> 0x10de
std::optional<std::uint32_t> parse_hex_file(const std::optional<std::string>& content) {
  // from_chars takes no "0x" prefix itself, hence the strip above. A bare "0x", any trailing junk
  // or a value wider than 32 bits gives nullopt.
  if (!content) return std::nullopt;
  std::string_view s = text::trim_ascii_white_space(*content);
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// The first "Model:" line with a non-empty value wins; an empty one leaves `model` unset, so a
// later line may still fill it. substr(6) skips the six characters of "Model:".
std::optional<std::string> nvidia_model(const SystemInfoRoots& roots, const std::string& address) {
  const auto content =
      read_info_file(roots.procfs / "driver" / "nvidia" / "gpus" / address / "information");
  if (!content) return std::nullopt;
  std::optional<std::string> model;
  text::for_each_line(*content, [&](std::string_view line) {
    if (model || !line.starts_with("Model:")) return;
    const auto value = text::trim_ascii_white_space(line.substr(6));
    if (!value.empty()) model = std::string(value);
  });
  return model;
}

std::optional<std::string> module_version(const fs::path& device) {
  const auto content = read_info_file(device / "driver" / "module" / "version");
  if (!content) return std::nullopt;
  const auto value = text::trim_ascii_white_space(*content);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> exposed_vram(const fs::path& device) {
  // amdgpu publishes its VRAM size; other drivers expose nothing comparable.
  const auto content = read_info_file(device / "mem_info_vram_total");
  if (!content) return std::nullopt;
  return text::parse_unsigned_decimal(text::trim_ascii_white_space(*content));
}

// Saturates at the maximum instead of wrapping; a zero factor gives 0. For example, 2^40 blocks of
// 2^30 bytes would be 2^70, so the result is UINT64_MAX.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace

// "MemTotal:  16318112 kB" splits into {"16318112", "kB"} and becomes 16709746688 bytes. A line in
// any other unit or shape is skipped and leaves the field at 0, and a repeated key overwrites the
// earlier value. The bound passed to the parser keeps the multiplication by 1024 within 64 bits.
MemoryInfo parse_meminfo(std::string_view text) {
  MemoryInfo info;
  text::for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = line.substr(0, colon);
    std::uint64_t* target = key == "MemTotal"       ? &info.total_bytes
                            : key == "MemAvailable" ? &info.available_bytes
                                                    : nullptr;
    if (target == nullptr) return;
    const auto fields = split_spaces(text::trim_ascii_white_space(line.substr(colon + 1)));
    if (fields.size() != 2 || fields[1] != "kB") return;
    const auto kib = text::parse_unsigned_decimal(fields[0], std::numeric_limits<std::uint64_t>::max() / 1024);
    if (kib) *target = *kib * 1024;
  });
  return info;
}

// Each "processor" line opens a new, empty entry, and only the first "model name" after it fills
// that entry. A model name before any processor line is dropped. The key is trimmed so
// "processor\t: 0" matches, but the value keeps the space after the colon.
std::vector<std::string> parse_cpuinfo(std::string_view text) {
  std::vector<std::string> processors;
  bool named = false;
  text::for_each_line(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = text::trim_ascii_white_space(line.substr(0, colon));
    if (key == "processor") {
      processors.emplace_back();
      named = false;
    } else if (key == "model name" && !processors.empty() && !named) {
      processors.back() = std::string(line.substr(colon + 1));
      named = true;
    }
  });
  return processors;
}

// Lines are trimmed first. A single-quoted value is taken literally. Otherwise outer double quotes
// are dropped and a backslash keeps the next character, so PRETTY_NAME="A \"B\"" gives A "B"; a
// trailing lone backslash is kept as is. An empty later assignment resets the result to nullopt.
std::optional<std::string> parse_os_release_pretty_name(std::string_view text) {
  std::optional<std::string> result;
  text::for_each_line(text, [&](std::string_view line) {
    line = text::trim_ascii_white_space(line);
    if (!line.starts_with("PRETTY_NAME=")) return;
    std::string_view raw = line.substr(12);
    std::string value;
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else {
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    }
    // The last assignment wins, as in the shell that the format follows.
    result = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
  });
  return result;
}

// Only a backslash followed by three octal digits, the first 0..3, is decoded, which keeps the
// value within 255. For example, "\040" is 0*64 + 4*8 + 0 = 32, a space. A shorter or non-octal
// sequence is copied unchanged, backslash included.
std::string decode_mountinfo_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  text::for_each_line(text, [&](std::string_view line) {
    const auto fields = split_spaces(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (fields.size() < 10) return;
    // The search starts at index 6 because the optional fields follow the six fixed ones, so a
    // root or mount point spelled "-" is never taken for the separator. The type is the field
    // right after the separator.
    const auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || separator + 1 == fields.end()) return;
    entries.push_back({decode_mountinfo_escapes(fields[4]), decode_mountinfo_escapes(*(separator + 1))});
  });
  return entries;
}

// Exact, case-sensitive match against the list; any type not named here counts as a real file
// system.
bool is_pseudo_file_system(std::string_view type) {
  // Kernel interfaces and special mounts, never a place to store files.
  static constexpr std::array<std::string_view, 25> kPseudo = {
      "autofs",   "binfmt_misc", "bpf",       "cgroup",    "cgroup2",  "configfs",   "debugfs",
      "devpts",   "devtmpfs",    "efivarfs",  "fusectl",   "hugetlbfs", "mqueue",    "nsfs",
      "proc",     "pstore",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",   "tracefs",
      "ramfs",    "binder",      "nfsd",      "rootfs"};
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

MemoryInfo read_memory_info(const SystemInfoRoots& roots) {
  const auto content = read_info_file(roots.procfs / "meminfo");
  return content ? parse_meminfo(*content) : MemoryInfo{};
}

std::vector<std::string> read_processor_names(const SystemInfoRoots& roots) {
  const auto content = read_info_file(roots.procfs / "cpuinfo");
  return content ? parse_cpuinfo(*content) : std::vector<std::string>{};
}

std::optional<std::string> read_operating_system_name(const SystemInfoRoots& roots) {
  const auto content = read_info_file(roots.etc / "os-release");
  return content ? parse_os_release_pretty_name(*content) : std::nullopt;
}

// f_blocks and f_bavail count units of f_frsize; f_bsize stands in when the fragment size is
// reported as 0. f_bavail excludes blocks reserved for privileged users.
std::optional<VolumeSpace> query_volume_space(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return VolumeSpace{checked_product(st.f_blocks, unit), checked_product(st.f_bavail, unit)};
}

namespace {

// One query's answer, shared with the thread that runs it (which may outlive the wait).
struct PendingSpace {
  // Lets the query thread hand its answer across and wake the waiter.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;  // guarded by mutex
  // Written by the query thread under `mutex` together with `done`, and read by the waiter only
  // after `done` is seen.
  std::optional<VolumeSpace> space;
};

enum class SpaceAnswer { Known, Failed, NoAnswer };

// Gives NoAnswer without starting a thread once the deadline has passed, and also when no thread
// could be spawned. The lambda copies the query and the mount point, because the thread may
// outlive this call.
SpaceAnswer query_within(const VolumeSpaceQuery& query, const std::string& mount_point, const Deadline& deadline,
                         VolumeSpace& space) {
  if (deadline.passed()) return SpaceAnswer::NoAnswer;
  auto pending = std::make_shared<PendingSpace>();
  const bool started = spawn_detached({"tolmak-volume-space", "tlk-vol-space"}, [pending, query, mount_point] {
    auto result = query(mount_point);
    std::lock_guard lock(pending->mutex);
    pending->space = result;
    pending->done = true;
    pending->answered.notify_all();
  });
  if (!started) return SpaceAnswer::NoAnswer;
  std::unique_lock lock(pending->mutex);
  // The predicate covers spurious wakeups and an answer that arrived before the wait began. The
  // wait returns false only if the deadline arrives while `done` is still false.
  if (!pending->answered.wait_until(lock, deadline.time_point(), [&] { return pending->done; })) {
    return SpaceAnswer::NoAnswer;
  }
  if (!pending->space) return SpaceAnswer::Failed;
  space = *pending->space;
  return SpaceAnswer::Known;
}

}  // namespace

// Pseudo entries are dropped before the duplicate check, so they never claim a mount point. The
// first real entry for each path is kept.
std::vector<DiskVolume> read_disk_volumes(const SystemInfoRoots& roots, const VolumeSpaceQuery& query,
                                          const VolumeQueryLimits& limits) {
  const auto content = read_info_file(roots.procfs / "self" / "mountinfo");
  if (!content) return {};
  const Deadline all(limits.total);
  std::vector<DiskVolume> volumes;
  std::set<std::string> seen;
  for (auto& entry : parse_mountinfo(*content)) {
    if (is_pseudo_file_system(entry.file_system_type)) continue;
    // A mount point mounted over keeps one entry; statvfs sees the top mount.
    if (!seen.insert(entry.mount_point).second) continue;
    VolumeSpace space;
    // Each mount gets the earlier of its own limit and what remains of the total. With the 2 s and
    // 5 s defaults and three hung mounts, the first two take 2 s each and the third gets 1 s.
    // Every later mount then gets NoAnswer at once and is listed with zero sizes.
    const Deadline this_one = std::min(Deadline(limits.per_mount), all);
    switch (query_within(query, entry.mount_point, this_one, space)) {
      case SpaceAnswer::Failed: continue;
      case SpaceAnswer::NoAnswer: space = VolumeSpace{}; break;
      case SpaceAnswer::Known: break;
    }
    volumes.push_back({std::move(entry.mount_point), space.total_bytes, space.available_bytes});
  }
  return volumes;
}

std::vector<DisplayAdapter> read_display_adapters(const SystemInfoRoots& roots) {
  std::vector<DisplayAdapter> adapters;
  std::error_code ec;
  fs::directory_iterator it(roots.sysfs / "bus" / "pci" / "devices", ec);
  if (ec) return adapters;
  std::vector<std::string> addresses;
  // An iteration error stops the scan but keeps the names already collected.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    addresses.push_back(it->path().filename().string());
  }
  std::sort(addresses.begin(), addresses.end());
  for (const auto& address : addresses) {
    const fs::path device = roots.sysfs / "bus" / "pci" / "devices" / address;
    const auto pci_class = parse_hex_file(read_info_file(device / "class"));
    // The class file holds, for example, "0x030000"; shifting right by 16 leaves the base class,
    // 0x03 for display controllers.
    if (!pci_class || (*pci_class >> 16) != 0x03) continue;
    const auto vendor = parse_hex_file(read_info_file(device / "vendor"));
    const auto device_id = parse_hex_file(read_info_file(device / "device"));
    DisplayAdapter adapter;
    adapter.pci_address = address;
    // An unreadable ID becomes 0, and the cast keeps only the low 16 bits.
    adapter.vendor_id = static_cast<std::uint16_t>(vendor.value_or(0));
    adapter.device_id = static_cast<std::uint16_t>(device_id.value_or(0));
    adapter.model = nvidia_model(roots, address);
    adapter.driver_version = module_version(device);
    adapter.dedicated_memory_bytes = exposed_vram(device);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace tolmak::platform
