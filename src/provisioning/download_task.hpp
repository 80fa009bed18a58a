// Download task records: one small JSON record per artifact and download
// folder that binds a partial file to exactly one artifact of the fixed
// manifest, so a paused, failed or interrupted download resumes later from
// the bytes on disk. Also the download's error type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "provisioning/asset_manifest.hpp"

namespace tolmak::provisioning {

enum class DownloadState { Prepared, Downloading, Paused, FailedRetryable, FailedIntegrity, Verifying, Completed };
enum class DownloadFailureKind { Network, Range, Size, Hash, Io };

std::string_view serialize_download_state(DownloadState state);
std::optional<DownloadState> deserialize_download_state(std::string_view name);
std::string_view serialize_download_failure_kind(DownloadFailureKind kind);
std::optional<DownloadFailureKind> deserialize_download_failure_kind(std::string_view name);

struct DownloadError {
  enum class Kind { Manifest, UnsafePath, TaskRecord, Network, Io, Paused, Range, Size, Hash, DestinationExists };
  Kind kind = Kind::Io;
  std::string text;                    // Manifest, UnsafePath, TaskRecord, Network, Io
  std::uint64_t expected_bytes = 0;    // Size
  std::uint64_t actual_bytes = 0;      // Size
  std::string expected_sha256;         // Hash
  std::string actual_sha256;           // Hash
  std::filesystem::path path;          // DestinationExists

  static DownloadError of(Kind kind, std::string text = {}) { return DownloadError{kind, std::move(text)}; }
  static DownloadError size(std::uint64_t expected, std::uint64_t actual);
  static DownloadError io(int error_code);
};

// The record's failure kind for an attempt that failed with `error`.
DownloadFailureKind failure_kind_of(const DownloadError& error);
// A one-line English description, for logs and tests.
std::string describe(const DownloadError& error);

struct DownloadTaskMetadata {
  std::uint32_t schema_version = 1;
  std::string artifact_id;
  std::string artifact_version;
  std::string artifact_sha256;
  std::uint64_t artifact_bytes = 0;
  std::string file_name;
  std::string partial_file_name;
  DownloadState state = DownloadState::Prepared;
  std::uint64_t completed_bytes = 0;
  std::uint32_t retry_count = 0;
  std::optional<DownloadFailureKind> last_failure;

  bool operator==(const DownloadTaskMetadata&) const = default;
};

// Two-space pretty JSON, keys in declared order, no final line end.
std::string serialize_download_task(const DownloadTaskMetadata& record);
std::expected<DownloadTaskMetadata, std::string> deserialize_download_task(std::string_view text);

struct DownloadDirectories {
  std::filesystem::path download_directory;  // canonical
  std::filesystem::path record_directory;    // download_directory/.tolmak-local-gateway-download-tasks
};

std::expected<DownloadDirectories, DownloadError> prepare_download_directory(const std::filesystem::path& directory);

// "{last component of fileName}.{first 16 bytes of sha256}.part"
std::expected<std::string, DownloadError> partial_file_name(const ArtifactManifest& artifact);
std::expected<std::filesystem::path, DownloadError> partial_file_path(const std::filesystem::path& download_directory,
                                                                      const ArtifactManifest& artifact);
// record_directory/task-{sha256 lowered}.json
std::expected<std::filesystem::path, DownloadError> download_task_file_name(const std::filesystem::path& record_directory,
                                                                            const ArtifactManifest& artifact);

std::expected<void, DownloadError> check_task_matches_manifest(const DownloadTaskMetadata& record,
                                                               const ArtifactManifest& artifact);

// The artifact's record: read and matched, or created ("prepared", adopting a
// partial file left without a record) and written. A record that cannot be
// read or does not match is moved aside with its partial file
// ("….invalid-{unix ms}") and a fresh record replaces it. A partial file
// longer than the artifact is moved aside likewise, the new record says
// failedIntegrity/size, and the call fails with `size`.
std::expected<DownloadTaskMetadata, DownloadError> read_download_task(const DownloadDirectories& directories,
                                                                      const ArtifactManifest& artifact,
                                                                      const Clock& clock);

// Whether the next attempt resumes from the artifact's partial file in
// `download_directory` rather than setting it aside: no record yet (the
// partial file is adopted) or one that reads and matches. Changes nothing.
bool partial_file_resumable(const std::filesystem::path& download_directory, const ArtifactManifest& artifact);

// Writes through "task-{sha}.json.tmp": data flushed, then renamed over the record.
std::expected<void, DownloadError> write_download_task(const DownloadDirectories& directories,
                                                       const ArtifactManifest& artifact,
                                                       const DownloadTaskMetadata& record);

// Renames a file within its folder to "{name}.invalid-{unix ms}".
std::expected<void, DownloadError> quarantine_file(const std::filesystem::path& path, const Clock& clock);

}  // namespace tolmak::provisioning
