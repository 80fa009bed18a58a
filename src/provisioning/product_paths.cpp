/*
 * Builds the product's folder layout by joining fixed names onto the per-user data base, and
 * creates those folders. It reports free space by picking the volume that holds a path, and
 * supplies the time and file-replacement helpers shared with the model records. Every failure is a
 * ProductPathError built through fail(), which describe() turns into text. Times are 128-bit
 * nanosecond counts, so scaling seconds to nanoseconds cannot overflow.
 */
#include "provisioning/product_paths.hpp"

#include <chrono>

#include "platform/data_dir.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "provisioning/provisioning_config.hpp"

namespace tolmak::provisioning {
namespace {

// Whole components, the root counted as one.
std::vector<std::string> components_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    // "/a/b/" iterates as "/", "a", "b" and an empty name. Skipping the empty one gives three
    // parts, so a trailing separator does not change prefix matching.
    if (part.empty()) continue;  // a trailing separator
    parts.push_back(part.string());
  }
  return parts;
}

using Kind = ProductPathError::Kind;

// Code and path default to empty for kinds that carry neither.
std::unexpected<ProductPathError> fail(Kind kind, int error_code = 0, std::filesystem::path path = {}) {
  return std::unexpected(ProductPathError{kind, error_code, std::move(path)});
}

}  // namespace

std::string describe(const ProductPathError& e) {
  switch (e.kind) {
    case Kind::BaseUnavailable: return "LOCALAPPDATA is unavailable";
    case Kind::BaseNotAbsolute: return "LOCALAPPDATA must be absolute";
    case Kind::CreateDirectory: return platform::error_text(e.error_code);
    case Kind::Replace: return platform::error_text(e.error_code) + " (" + std::to_string(e.error_code) + ")";
    case Kind::TimeBeforeEpoch: return "second time provided was later than self";
  }
  // Reached only for a kind value outside the listed enumerators.
  return {};
}

std::expected<ProductPaths, ProductPathError> product_paths_from_base(const std::string& base) {
  if (base.empty()) return fail(Kind::BaseUnavailable);
  // Only the first character is tested, so "x/y" fails while "/a/../b" passes unchanged.
  if (base.front() != '/') return fail(Kind::BaseNotAbsolute);
  ProductPaths p;
  p.data_directory = std::filesystem::path(base) / "TolmakLocalGateway";
  p.downloads_directory = p.data_directory / "downloads";
  p.runtime_downloads_directory = p.downloads_directory / "runtime";
  p.model_downloads_directory = p.downloads_directory / "models";
  p.runtime_directory = p.data_directory / "runtime" / kRuntimeDirectoryName;
  p.model_directory = p.data_directory / "models" / kModelDirectoryName;
  p.model_file = p.model_directory / kModelFileName;
  return p;
}

std::expected<ProductPaths, ProductPathError> resolve_product_paths(const platform::AppDataBaseSource& data_base) {
  const auto base = platform::read_app_data_base(data_base);
  if (!base) return fail(Kind::BaseUnavailable);
  return product_paths_from_base(*base);
}

std::expected<void, ProductPathError> create_product_directories(const ProductPaths& paths) {
  for (const auto* dir : {&paths.data_directory, &paths.downloads_directory, &paths.runtime_downloads_directory,
                          &paths.model_downloads_directory, &paths.model_directory}) {
    // Returns the failing folder with its errno; folders already made stay in place.
    if (auto made = platform::create_directories(*dir); !made) return fail(Kind::CreateDirectory, made.error().code, *dir);
  }
  return {};
}

DiskSpace select_disk_space(const std::vector<platform::DiskVolume>& volumes, const std::filesystem::path& path) {
  const auto target = components_of(path);
  DiskSpace best;
  std::size_t best_length = 0;
  for (const auto& volume : volumes) {
    const auto mount = components_of(volume.mount_point);
    // A mount point with no components, or deeper than the path, cannot be its prefix.
    if (mount.empty() || mount.size() > target.size()) continue;
    if (!std::equal(mount.begin(), mount.end(), target.begin())) continue;
    // Only a strictly shorter match is skipped, so an equal-length later volume replaces the
    // earlier one. For /home/u/file with mounts / and /home, the two-component /home wins over /.
    if (best.found && mount.size() < best_length) continue;
    best = DiskSpace{true, volume.available_bytes};
    best_length = mount.size();
  }
  return best;
}

DiskSpace available_disk_space(const std::filesystem::path& path) {
  return select_disk_space(platform::read_disk_volumes(platform::SystemInfoRoots{}), path);
}

std::expected<void, ProductPathError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto moved = platform::replace_file(from, to);
  if (moved) return {};
  // The error keeps the destination path.
  return fail(Kind::Replace, moved.error().code, to);
}

UnixNanos now_unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch gives a negative count, which is clamped to 0 rather than wrapped by
  // the unsigned cast.
  return nanos < 0 ? 0 : static_cast<UnixNanos>(nanos);
}

std::expected<UnixNanos, ProductPathError> file_modified_unix_nanos(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return fail(Kind::TimeBeforeEpoch);
  // Widening before multiplying keeps the product in 128 bits. For example, 2 seconds and 5
  // nanoseconds give 2,000,000,005.
  return static_cast<UnixNanos>(seconds) * 1'000'000'000u + static_cast<UnixNanos>(nanoseconds);
}

std::string to_decimal(UnixNanos value) {
  // Zero needs its own case, because the loop below would leave the text empty.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // Digits come out least significant first and are inserted at the front; 120 builds "0", then
    // "20", then "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace tolmak::provisioning
