/*
 * Keeps the task record for one artifact: a JSON file in a folder inside the download directory,
 * named from the artifact's digest, and checked against the fixed manifest on every read and every
 * write. prepare_download_directory makes and resolves the folders. read_download_task returns a
 * matching record as it is; an unusable one is set aside together with its partial file, and a
 * fresh record is written from the measured partial file. write_download_task goes through a
 * synced temporary file. State and failure names map to enum values by their position in two
 * tables, so the enums and the tables must list their values in the same order.
 */
#include "provisioning/download_task.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {
namespace {

using Kind = DownloadError::Kind;
using Fail = std::unexpected<DownloadError>;

// partial_file_resumable builds the record folder path from this name directly, without
// prepare_download_directory, so both must use this constant.
constexpr std::string_view kRecordDirectoryName = ".tolmak-local-gateway-download-tasks";
// Position i names the DownloadState whose value is i, in both directions; a new state needs its
// name at the matching index.
constexpr std::array<std::string_view, 7> kStateNames = {"prepared",        "downloading", "paused",   "failedRetryable",
                                                          "failedIntegrity", "verifying",   "completed"};
// Same positional mapping for DownloadFailureKind, e.g. value 1 is "range".
constexpr std::array<std::string_view, 5> kFailureNames = {"network", "range", "size", "hash", "io"};

// Both slash kinds split a name, so "a/b" and "a\\b" both end in "b".
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component of a file name read as a Windows path; none for ".",
// ".." or a bare drive.
std::optional<std::string_view> last_component(std::string_view name) {
  while (!name.empty() && is_separator(name.back())) name.remove_suffix(1);
  // Trace: "C:\\dir\\app.bin\\" loses its trailing separator, then cut stops just after the last
  // backslash, giving "app.bin"; "C:app.bin" has no separator, so its drive prefix is dropped,
  // giving "app.bin"; "C:" and "dir/.." give none.
  std::size_t cut = name.size();
  while (cut > 0 && !is_separator(name[cut - 1])) --cut;
  std::string_view last = name.substr(cut);
  // Only a name with no separator loses a drive prefix; "x/C:y" keeps "C:y".
  if (cut == 0 && last.size() >= 2 && last[1] == ':') last.remove_prefix(2);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

Fail io_fail(const platform::FileError& e) { return Fail(DownloadError::io(e.code)); }

std::expected<DownloadState, std::string> read_state(const json::Value& v) {
  return json::read_enumerator<DownloadState>(v, {kStateNames, "enum DownloadState"});
}

std::expected<DownloadFailureKind, std::string> read_failure_kind(const json::Value& v) {
  return json::read_enumerator<DownloadFailureKind>(v, {kFailureNames, "option"});
}

}  // namespace

// Both counts are kept so describe can print them, e.g. "size: expected 100, actual 150".
DownloadError DownloadError::size(std::uint64_t expected, std::uint64_t actual) {
  DownloadError e;
  e.kind = Kind::Size;
  e.expected_bytes = expected;
  e.actual_bytes = actual;
  return e;
}

// The text is platform::error_text for the code, so an EINVAL from the partial file helpers reads
// as that code's message.
DownloadError DownloadError::io(int error_code) { return of(Kind::Io, platform::error_text(error_code)); }

// Every kind without its own record name (Manifest, UnsafePath, TaskRecord, Paused,
// DestinationExists, Network) is recorded as "network".
DownloadFailureKind failure_kind_of(const DownloadError& error) {
  switch (error.kind) {
    case Kind::Io: return DownloadFailureKind::Io;
    case Kind::Range: return DownloadFailureKind::Range;
    case Kind::Size: return DownloadFailureKind::Size;
    case Kind::Hash: return DownloadFailureKind::Hash;
    default: return DownloadFailureKind::Network;
  }
}

std::string describe(const DownloadError& e) {
  switch (e.kind) {
    case Kind::Manifest: return "manifest: " + e.text;
    case Kind::UnsafePath: return "unsafePath: " + e.text;
    case Kind::TaskRecord: return "taskRecord: " + e.text;
    case Kind::Network: return "network: " + e.text;
    case Kind::Io: return "io: " + e.text;
    case Kind::Paused: return "paused";
    case Kind::Range: return "range";
    case Kind::Size: return "size: expected " + std::to_string(e.expected_bytes) + ", actual " + std::to_string(e.actual_bytes);
    case Kind::Hash: return "hash: expected " + e.expected_sha256 + ", actual " + e.actual_sha256;
    case Kind::DestinationExists: return "destinationExists: " + e.path.string();
  }
  // Reached only for a value outside the listed enumerators; it yields an empty description.
  return {};
}

// The state's underlying value is used directly as the index into kStateNames.
std::string_view serialize_download_state(DownloadState state) { return kStateNames[static_cast<std::size_t>(state)]; }

// Exact, case-sensitive match; "Paused" or an unknown name gives none.
std::optional<DownloadState> deserialize_download_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<DownloadState>(i);
  }
  return std::nullopt;
}

std::string_view serialize_download_failure_kind(DownloadFailureKind kind) {
  return kFailureNames[static_cast<std::size_t>(kind)];
}

std::optional<DownloadFailureKind> deserialize_download_failure_kind(std::string_view name) {
  for (std::size_t i = 0; i < kFailureNames.size(); ++i) {
    if (kFailureNames[i] == name) return static_cast<DownloadFailureKind>(i);
  }
  return std::nullopt;
}

// Keys are written in a fixed order; an absent lastFailure is written as JSON null. The digest is
// written as held, and new_record stores it lower case.
std::string serialize_download_task(const DownloadTaskMetadata& r) {
  json::Ordered o = json::Ordered::object();
  o["schemaVersion"] = r.schema_version;
  o["artifactId"] = r.artifact_id;
  o["artifactVersion"] = r.artifact_version;
  o["artifactSha256"] = r.artifact_sha256;
  o["artifactBytes"] = r.artifact_bytes;
  o["fileName"] = r.file_name;
  o["partialFileName"] = r.partial_file_name;
  o["state"] = serialize_download_state(r.state);
  o["completedBytes"] = r.completed_bytes;
  o["retryCount"] = r.retry_count;
  o["lastFailure"] = r.last_failure ? json::Ordered(serialize_download_failure_kind(*r.last_failure)) : json::Ordered();
  return json::dump_pretty(o);
}

std::expected<DownloadTaskMetadata, std::string> deserialize_download_task(std::string_view text) {
  using T = DownloadTaskMetadata;
  // Each key is read with the reader matching how serialize_download_task wrote it; lastFailure is
  // the only field read as nullable, matching the null written for an absent failure.
  static const json::Field<T> fields[] = {
      json::field("schemaVersion", &T::schema_version, json::read_u32),
      json::field("artifactId", &T::artifact_id, json::read_text),
      json::field("artifactVersion", &T::artifact_version, json::read_text),
      json::field("artifactSha256", &T::artifact_sha256, json::read_text),
      json::field("artifactBytes", &T::artifact_bytes, json::read_u64),
      json::field("fileName", &T::file_name, json::read_text),
      json::field("partialFileName", &T::partial_file_name, json::read_text),
      json::field("state", &T::state, read_state),
      json::field("completedBytes", &T::completed_bytes, json::read_u64),
      json::field("retryCount", &T::retry_count, json::read_u32),
      json::nullable_field("lastFailure", &T::last_failure, read_failure_kind),
  };
  return json::read_record_text<T>(text, json::refuse_every_duplicate, {.name = "DownloadTaskMetadata"}, fields);
}

std::expected<DownloadDirectories, DownloadError> prepare_download_directory(const std::filesystem::path& directory) {
  // Only a native path beginning with '/' passes, so a relative path such as "downloads" is
  // refused before anything is created.
  if (!directory.native().starts_with('/')) {
    return Fail(DownloadError::of(Kind::UnsafePath, "download directory must be an absolute caller-approved product directory"));
  }
  if (auto made = platform::create_directories(directory); !made) return io_fail(made.error());
  // Resolved after creation, so both returned folders are built on the canonical path, and the
  // record folder sits inside it.
  auto canonical = platform::canonical_path(directory);
  if (!canonical) return io_fail(canonical.error());
  auto status = platform::status_of(*canonical);
  if (!status) return io_fail(status.error());
  if (!status->directory) return Fail(DownloadError::of(Kind::UnsafePath, "download path must be a directory"));
  DownloadDirectories d{*canonical, *canonical / kRecordDirectoryName};
  if (auto made = platform::create_directories(d.record_directory); !made) return io_fail(made.error());
  return d;
}

std::expected<std::string, DownloadError> partial_file_name(const ArtifactManifest& artifact) {
  // Only the last component of the manifest's file name is used, so "a/b/c.bin" is named from
  // "c.bin".
  const auto last = last_component(artifact.file_name);
  if (!last || !text::is_valid_utf8(*last)) {
    return Fail(DownloadError::of(Kind::UnsafePath, "invalid destination filename"));
  }
  const std::string_view sha = artifact.sha256;
  // The 17th byte must begin a character, so the prefix is whole UTF-8.
  if (sha.size() < 16 || (sha.size() > 16 && (static_cast<unsigned char>(sha[16]) & 0xC0) == 0x80)) {
    return Fail(DownloadError::of(Kind::Manifest, "artifact SHA-256 is too short"));
  }
  return std::string(*last) + "." + std::string(sha.substr(0, 16)) + ".part";
}

std::expected<std::filesystem::path, DownloadError> partial_file_path(const std::filesystem::path& download_directory,
                                                                      const ArtifactManifest& artifact) {
  if (auto valid = validate_artifact_manifest(artifact); !valid) {
    return Fail(DownloadError::of(Kind::Manifest, describe(valid.error())));
  }
  auto name = partial_file_name(artifact);
  if (!name) return std::unexpected(name.error());
  return download_directory / *name;
}

std::expected<std::filesystem::path, DownloadError> download_task_file_name(const std::filesystem::path& record_directory,
                                                                            const ArtifactManifest& artifact) {
  if (auto valid = validate_artifact_manifest(artifact); !valid) {
    return Fail(DownloadError::of(Kind::Manifest, describe(valid.error())));
  }
  // The full digest is lower-cased here, so two digests that differ only in case share one record
  // file.
  return record_directory / ("task-" + text::lower_ascii(artifact.sha256) + ".json");
}

std::expected<void, DownloadError> check_task_matches_manifest(const DownloadTaskMetadata& r,
                                                               const ArtifactManifest& a) {
  const auto mismatch = Fail(DownloadError::of(Kind::TaskRecord, "task metadata does not match the fixed artifact manifest"));
  // Only schema version 1 is accepted; digests are compared ignoring case, and every other field
  // must match exactly.
  if (r.schema_version != 1 || r.artifact_id != a.id || r.artifact_version != a.version ||
      !digests_equal_ignoring_case(r.artifact_sha256, a.sha256) ||
      r.artifact_bytes != a.bytes || r.file_name != a.file_name) {
    return mismatch;
  }
  auto name = partial_file_name(a);
  if (!name) return std::unexpected(name.error());
  // A record claiming more completed bytes than the artifact has is treated like any other
  // mismatch.
  if (r.partial_file_name != *name || r.completed_bytes > r.artifact_bytes) return mismatch;
  return {};
}

std::expected<void, DownloadError> quarantine_file(const std::filesystem::path& path, const Clock& clock) {
  const std::int64_t ms = unix_millis(clock);
  std::filesystem::path target = path;
  // The suffix is the clock's Unix milliseconds, clamped at 0, e.g. "x.part" becomes
  // "x.part.invalid-1234"; a failed rename returns as an io error.
  target += ".invalid-" + std::to_string(ms < 0 ? 0 : ms);
  if (auto moved = platform::rename_no_replace(path, target); !moved) return io_fail(moved.error());
  return {};
}

namespace {

// The record as written at creation: "prepared", from `completed` bytes.
DownloadTaskMetadata new_record(const ArtifactManifest& a, std::string partial_name, std::uint64_t completed) {
  // Fields not set here (schema version, state, retry count, last failure) keep
  // DownloadTaskMetadata's defaults.
  DownloadTaskMetadata r;
  r.artifact_id = a.id;
  r.artifact_version = a.version;
  r.artifact_sha256 = text::lower_ascii(a.sha256);
  r.artifact_bytes = a.bytes;
  r.file_name = a.file_name;
  r.partial_file_name = std::move(partial_name);
  r.completed_bytes = completed;
  return r;
}

// The existing record, or a description of why it cannot be used.
std::expected<DownloadTaskMetadata, std::string> load_record(const std::filesystem::path& path,
                                                             const ArtifactManifest& artifact) {
  // At most 1u << 20 bytes (1,048,576) are read; a read error is turned into its text.
  auto text = platform::read_file_limited(path, 1u << 20);
  if (!text) return std::unexpected(platform::error_text(text.error().code));
  if (!text::is_valid_utf8(*text)) return std::unexpected(std::string("record is not valid UTF-8"));
  auto record = deserialize_download_task(*text);
  if (!record) return std::unexpected(record.error());
  // Only the mismatch text is kept, since callers need just the reason for refusing the record.
  if (auto match = check_task_matches_manifest(*record, artifact); !match) return std::unexpected(match.error().text);
  return record;
}

}  // namespace

std::expected<DownloadTaskMetadata, DownloadError> read_download_task(const DownloadDirectories& dirs,
                                                                      const ArtifactManifest& artifact,
                                                                      const Clock& clock) {
  auto record_path = download_task_file_name(dirs.record_directory, artifact);
  if (!record_path) return std::unexpected(record_path.error());
  auto partial = partial_file_path(dirs.download_directory, artifact);
  if (!partial) return std::unexpected(partial.error());

  if (platform::inspect_entry(*record_path).value_or(platform::EntryInfo{}).kind != platform::EntryKind::Missing) {
    // A usable record is returned unchanged, without being rewritten.
    auto record = load_record(*record_path, artifact);
    if (record) return std::move(*record);
    // Unusable: set aside with its partial file, so nothing foreign is resumed.
    if (auto moved = quarantine_file(*record_path, clock); !moved) return std::unexpected(moved.error());
    if (platform::inspect_entry(*partial).value_or(platform::EntryInfo{}).kind != platform::EntryKind::Missing) {
      if (auto moved = quarantine_file(*partial, clock); !moved) return std::unexpected(moved.error());
    }
  }

  // Only a regular file counts; a missing entry, another kind of entry or a failed inspection
  // gives length 0.
  std::uint64_t length = 0;
  auto entry = platform::inspect_entry(*partial);
  if (entry && entry->kind == platform::EntryKind::Regular) length = entry->size;
  const std::string partial_name = partial->filename().native();
  if (!text::is_valid_utf8(partial_name)) {
    return Fail(DownloadError::of(Kind::UnsafePath, "invalid partial filename"));
  }
  // Example: artifact bytes 100 and partial file 150 move the partial aside, write
  // failedIntegrity/size at 0 bytes, and return a size error with expected 100, actual 150.
  if (length > artifact.bytes) {
    if (auto moved = quarantine_file(*partial, clock); !moved) return std::unexpected(moved.error());
    DownloadTaskMetadata r = new_record(artifact, partial_name, 0);
    r.state = DownloadState::FailedIntegrity;
    r.last_failure = DownloadFailureKind::Size;
    if (auto written = write_download_task(dirs, artifact, r); !written) return std::unexpected(written.error());
    return Fail(DownloadError::size(artifact.bytes, length));
  }
  // The fresh record is written before it is returned, so every later write in the attempt
  // replaces an existing file.
  DownloadTaskMetadata r = new_record(artifact, partial_name, length);
  if (auto written = write_download_task(dirs, artifact, r); !written) return std::unexpected(written.error());
  return r;
}

// Writes and moves nothing. With no record present the answer is true, otherwise it is whether
// load_record accepts the record.
bool partial_file_resumable(const std::filesystem::path& download_directory, const ArtifactManifest& artifact) {
  auto record_path = download_task_file_name(download_directory / kRecordDirectoryName, artifact);
  if (!record_path) return false;
  // The same reading of the record as read_download_task's.
  if (platform::inspect_entry(*record_path).value_or(platform::EntryInfo{}).kind == platform::EntryKind::Missing) {
    return true;
  }
  return load_record(*record_path, artifact).has_value();
}

std::expected<void, DownloadError> write_download_task(const DownloadDirectories& dirs, const ArtifactManifest& artifact,
                                                       const DownloadTaskMetadata& record) {
  // Checked first, so a record that disagrees with the manifest is never put on disk.
  if (auto match = check_task_matches_manifest(record, artifact); !match) return match;
  auto path = download_task_file_name(dirs.record_directory, artifact);
  if (!path) return std::unexpected(path.error());
  // The bytes go to a ".tmp" file beside the record and are synced; only then does replace_file
  // move them onto the record path, and the handle is closed after the move.
  std::filesystem::path temporary = *path;
  temporary += ".tmp";
  const std::string bytes = serialize_download_task(record);
  auto file = platform::create_or_truncate_file(temporary);
  if (!file) return io_fail(file.error());
  if (auto w = file->write_all(bytes); !w) return io_fail(w.error());
  if (auto s = platform::sync_data(*file); !s) return io_fail(s.error());
  if (auto m = platform::replace_file(temporary, *path); !m) return io_fail(m.error());
  if (auto c = file->close(); !c) return io_fail(c.error());
  return {};
}

}  // namespace tolmak::provisioning
