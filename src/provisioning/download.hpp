// One attempt at bringing one artifact of the fixed manifest onto the disk:
// fetched over HTTPS into its partial file (resuming after the bytes already
// there when the server honours a range), never past the artifact's size,
// hashed, and given its final name only when size and SHA-256 are right. The
// task record follows each event; progress goes to the caller; a stop
// request ends the transfer between two chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "provisioning/download_task.hpp"
#include "provisioning/provisioning_config.hpp"

namespace tolmak::provisioning {

struct DownloadProgress {
  std::string artifact_id;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  double bytes_per_second = 0;
  std::optional<std::uint64_t> estimated_seconds_remaining;
  std::uint64_t resumed_from_bytes = 0;
};

struct DownloadedArtifact {
  std::string artifact_id;
  std::filesystem::path path;
  std::string sha256;  // lower case
  std::uint64_t bytes = 0;
  std::uint64_t resumed_from_bytes = 0;
};

using ProgressCallback = std::function<void(const DownloadProgress&)>;
// Asked between two chunks and while waiting: true ends the transfer as paused.
using StopRequested = std::function<bool()>;

// Prepare (manifest, folder, record, partial file measured), transfer what
// is missing, verify and promote; the task record is written at each event.
std::expected<DownloadedArtifact, DownloadError> download_artifact(const ProvisioningConfig& config,
                                                                   const FixedAssetManifest& manifest,
                                                                   std::string_view artifact_id,
                                                                   const std::filesystem::path& download_directory,
                                                                   const StopRequested& stop_requested,
                                                                   const ProgressCallback& on_progress);

// "bytes {start}-{end}/{total}" with start = offset, start <= end < total = size.
bool parse_content_range(std::string_view value, std::uint64_t offset, std::uint64_t size);

// The report at `completed` bytes of a transfer that began at `start` `elapsed` ago.
DownloadProgress progress_report(std::string artifact_id, std::uint64_t start, std::uint64_t completed,
                                 std::uint64_t total, std::chrono::nanoseconds elapsed);

// Partial file helpers: the length (0 when it cannot be inspected), emptied
// in place, removed (gone is fine), moved to the final name (never over an
// existing entry).
std::expected<std::uint64_t, DownloadError> read_partial_file_length(const std::filesystem::path& partial);
std::expected<void, DownloadError> truncate_partial_file(const std::filesystem::path& partial);
std::expected<void, DownloadError> remove_partial_file(const std::filesystem::path& partial);
std::expected<void, DownloadError> promote_partial_file(const std::filesystem::path& partial,
                                                        const std::filesystem::path& final_path);

}  // namespace tolmak::provisioning
