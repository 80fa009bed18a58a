// What the kernel and the distribution tell about this machine: memory,
// processors, the operating system's name, mounted volumes and PCI display
// adapters. Everything is read from files under three roots so tests can point
// the readers at fixture trees. Readers never fail: whatever cannot be read is
// left out, empty or zero. Results are plain values owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmak::platform {

struct SystemInfoRoots {
  std::filesystem::path sysfs{"/sys"};
  std::filesystem::path procfs{"/proc"};
  std::filesystem::path etc{"/etc"};
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct DiskVolume {
  std::string mount_point;  // escapes of mountinfo decoded
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // free to unprivileged users
};

struct DisplayAdapter {
  std::string pci_address;  // e.g. "0000:01:00.0"
  std::uint16_t vendor_id = 0;
  std::uint16_t device_id = 0;
  std::optional<std::string> model;           // NVIDIA procfs "Model:" line, trimmed
  std::optional<std::string> driver_version;  // bound module's version, trimmed, non-empty
  std::optional<std::uint64_t> dedicated_memory_bytes;  // only where the driver exposes it
};

// procfs meminfo: MemTotal and MemAvailable (kB) as bytes; 0 when missing.
MemoryInfo read_memory_info(const SystemInfoRoots& roots);

// procfs cpuinfo: one entry per logical processor, its "model name" (untrimmed;
// empty when the entry has none).
std::vector<std::string> read_processor_names(const SystemInfoRoots& roots);

// os-release PRETTY_NAME with its quoting removed; nullopt when missing or empty.
std::optional<std::string> read_operating_system_name(const SystemInfoRoots& roots);

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// The size and free space of one mount point (statvfs); nullopt when it
// fails. May block for as long as the file system does not answer (a dead
// network or FUSE mount).
using VolumeSpaceQuery = std::function<std::optional<VolumeSpace>(const std::string& mount_point)>;
std::optional<VolumeSpace> query_volume_space(const std::string& mount_point);

// Bounds on the space queries: each mount point gets at most `per_mount`,
// all of them together at most `total`.
struct VolumeQueryLimits {
  std::chrono::milliseconds per_mount{2'000};
  std::chrono::milliseconds total{5'000};
};

// procfs self/mountinfo in its order, pseudo file systems left out (tmpfs and
// overlay kept), one entry per mount point, sizes from `query`. A mount point
// whose query fails is left out; one that does not answer within the limits
// is listed with sizes 0 (its query is left running on a thread of its own,
// never waited for), so the whole read ends within `limits.total`.
std::vector<DiskVolume> read_disk_volumes(const SystemInfoRoots& roots, const VolumeSpaceQuery& query = query_volume_space,
                                          const VolumeQueryLimits& limits = {});

// sysfs PCI devices of display class (0x03....), ordered by PCI address.
std::vector<DisplayAdapter> read_display_adapters(const SystemInfoRoots& roots);

// Parsers of the file contents, exposed for tests.
MemoryInfo parse_meminfo(std::string_view text);
std::vector<std::string> parse_cpuinfo(std::string_view text);
std::optional<std::string> parse_os_release_pretty_name(std::string_view text);
std::string decode_mountinfo_escapes(std::string_view field);

struct MountEntry {
  std::string mount_point;
  std::string file_system_type;
};
// Entries in file order; malformed lines skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
bool is_pseudo_file_system(std::string_view type);

}  // namespace tolmak::platform
