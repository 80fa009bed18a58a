// Where provisioning keeps downloads, the installed runtime and the installed
// model, under the per-user data base; free space on the disk that holds a
// path; and the small file operations the model records and the runtime
// installation share. Errors are ProductPathError values; describe() gives
// their English text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data_dir.hpp"
#include "platform/system_info.hpp"

namespace tolmak::provisioning {

// Nanoseconds since the Unix epoch, 128 bits wide.
__extension__ typedef unsigned __int128 UnixNanos;

// Built by plain joining; nothing is canonicalised or checked on disk.
struct ProductPaths {
  std::filesystem::path data_directory;               // <base>/TolmakLocalGateway
  std::filesystem::path downloads_directory;          // data_directory/downloads
  std::filesystem::path runtime_downloads_directory;  // downloads_directory/runtime
  std::filesystem::path model_downloads_directory;    // downloads_directory/models
  std::filesystem::path runtime_directory;            // data_directory/runtime/b10448-cuda12.4
  std::filesystem::path model_directory;              // data_directory/models/tolmak3.8-27b
  std::filesystem::path model_file;                   // model_directory/Tolmak3.8-27B-UD-Q4_K_XL.gguf
};

// Why a product path step failed. Callers act on the kind; the errno and
// the path are for the text and tests.
struct ProductPathError {
  enum class Kind {
    BaseUnavailable,    // "LOCALAPPDATA is unavailable"
    BaseNotAbsolute,    // "LOCALAPPDATA must be absolute"
    CreateDirectory,    // the system's text for error_code (path: the folder)
    Replace,            // "<system text> (<errno>)"
    TimeBeforeEpoch,    // "second time provided was later than self"
  };
  Kind kind = Kind::BaseUnavailable;
  int error_code = 0;
  std::filesystem::path path;
};

std::string describe(const ProductPathError& error);

// Asks `data_base` on every call: none or empty -> BaseUnavailable; not
// starting with "/" -> BaseNotAbsolute. ".." is accepted.
std::expected<ProductPaths, ProductPathError> resolve_product_paths(const platform::AppDataBaseSource& data_base);
// The same from a given base value (the rules above apply to it).
std::expected<ProductPaths, ProductPathError> product_paths_from_base(const std::string& base);

// Creates data, downloads, runtime downloads, model downloads and model
// directories in that order (with parents); the first failure ends it.
std::expected<void, ProductPathError> create_product_directories(const ProductPaths& paths);

struct DiskSpace {
  bool found = false;
  std::uint64_t available_bytes = 0;
};

// The volume whose mount point is the longest whole-component prefix of
// `path`; on equal length the later volume in the list wins.
DiskSpace select_disk_space(const std::vector<platform::DiskVolume>& volumes, const std::filesystem::path& path);
// select_disk_space over a fresh list of this machine's volumes.
DiskSpace available_disk_space(const std::filesystem::path& path);

// Moves `from` onto `to`, replacing it, durable on return (Replace on failure).
std::expected<void, ProductPathError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Nanoseconds since the Unix epoch; 0 when the clock reads before it.
UnixNanos now_unix_nanos();
// A modification time (seconds and nanoseconds since the epoch) as
// nanoseconds; a time before the epoch is TimeBeforeEpoch.
std::expected<UnixNanos, ProductPathError> file_modified_unix_nanos(std::int64_t seconds, std::int64_t nanoseconds);

// Decimal text of a 128-bit count.
std::string to_decimal(UnixNanos value);

}  // namespace tolmak::provisioning
