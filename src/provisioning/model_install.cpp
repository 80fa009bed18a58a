/*
 * Proves a model file and installs it. verify_model_candidate is the full check, run in this
 * order: absolute path to a regular file, exact byte size, SHA-256 with progress published to the
 * setup state, then GGUF architecture, parameter count and quantization. check_managed_file sits
 * behind verify_installed_model and the already-present branch of install_downloaded_model. It
 * skips the hash when the verification record beside the model still matches the file's size and
 * modification time, and writes a fresh record after a full check. Installation verifies the
 * download, writes the origin record to a temporary file, renames the model into place and then
 * swaps in the origin record, moving the model back if that swap fails.
 */
#include "provisioning/model_install.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "provisioning/setup_progress.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {
namespace {

// Chunk size handed to sha256_of_file: 4u << 20 is 4,194,304 bytes.
constexpr std::size_t kModelHashBuffer = 4u << 20;
// Limit passed to read_file_limited for the verification record, 64u << 10 = 65,536 bytes; any
// read failure makes record_matches return false.
constexpr std::uint64_t kRecordMaxBytes = 64u << 10;

// Turns a platform error code into its system text, so file failures share the module's string
// error type.
std::unexpected<std::string> io_failure(const platform::FileError& error) {
  return std::unexpected(platform::error_text(error.code));
}

// All three GGUF fields must equal the expectation exactly, with case-sensitive text comparison;
// the error text lists only the observed values.
std::expected<void, std::string> check_identity(const GgufSummary& summary, const ModelExpectation& expected) {
  if (summary.architecture == expected.architecture && summary.parameter_count == expected.parameter_count &&
      summary.quantization == expected.quantization) {
    return {};
  }
  return std::unexpected("GGUF identity mismatch: architecture=" + summary.architecture +
                         ", parameters=" + std::to_string(summary.parameter_count) +
                         ", quantization=" + summary.quantization);
}

// "x.json" -> "x.json.tmp-{now}".
std::filesystem::path temporary_record_path(const std::filesystem::path& record) {
  // The nanosecond suffix makes a clash with an earlier temporary unlikely. Keeping the temporary
  // in the record's own folder lets replace_file move it within one directory.
  return record.parent_path() / (record.filename().string() + ".tmp-" + to_decimal(now_unix_nanos()));
}

// Creates `path` new and writes `bytes` durably; the file stays on failure.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0600 gives only the owner access. The sync before close puts the bytes on disk before a
  // later replace_file exposes them under the final name.
  auto file = platform::create_new_file(path, 0600);
  if (!file) return io_failure(file.error());
  if (auto w = file->write_all(bytes); !w) return io_failure(w.error());
  if (auto s = file->sync(); !s) return io_failure(s.error());
  if (auto c = file->close(); !c) return io_failure(c.error());
  return {};
}

// Every condition must hold: schema 1, recorded bytes equal to both the expectation and the
// current file size, digest equal ignoring case, and the exact stored modification time. Touching
// the file changes its time, so the next check re-hashes. An unreadable or malformed record gives
// false rather than an error.
bool record_matches(const std::filesystem::path& record_path, std::uint64_t file_size, UnixNanos modified,
                    const ModelExpectation& expected) {
  auto text = platform::read_file_limited(record_path, kRecordMaxBytes);
  if (!text) return false;
  auto record = deserialize_model_verification_record(*text);
  return record && record->schema_version == 1 && record->bytes == expected.bytes &&
         digests_equal_ignoring_case(record->sha256, expected.sha256) && record->modified_unix_nanos == modified &&
         file_size == record->bytes;
}

// The managed-model check from its metadata on: a matching record spares the hash.
std::expected<GgufSummary, std::string> check_managed_file(const ProductPaths& paths, const ModelExpectation& expected,
                                                           SetupRuntimeState& state) {
  const auto record_path = paths.model_directory / kModelVerificationRecordName;
  auto status = platform::status_of(paths.model_file);
  if (!status) return io_failure(status.error());
  // Status is read once, so the size and time compared against the record come from the same read.
  auto modified = file_modified_unix_nanos(status->modified_seconds, status->modified_nanoseconds);
  if (!modified) return std::unexpected(describe(modified.error()));
  // On a matching record only the GGUF header read and the identity check run; the hash is
  // skipped.
  if (record_matches(record_path, status->size, *modified, expected)) {
    auto summary = read_gguf_summary(paths.model_file);
    if (!summary) return std::unexpected(gguf_error_text(summary.error()));
    if (auto identity = check_identity(*summary, expected); !identity) return std::unexpected(identity.error());
    return *summary;
  }
  // A missing or stale record leads to the full check. The record write below has its result
  // discarded, so a failed write only means the next call hashes again.
  auto summary = verify_model_candidate(paths.model_file, expected, state);
  if (!summary) return summary;
  (void)write_model_verification_record(record_path, paths.model_file, expected);
  return summary;
}

}  // namespace

// The positional initialiser follows ModelExpectation's field order: sha256, architecture,
// quantization, bytes, parameter count.
ModelExpectation managed_model_expectation(const OnlineAssetsManifest& manifest) {
  const auto& m = manifest.model;
  return {m.artifact.sha256, m.expected_architecture, m.expected_quantization, m.artifact.bytes,
          m.expected_parameter_count};
}

ModelExpectation legacy_model_expectation(const OnlineAssetsManifest& manifest) {
  // Only the digest and size come from the legacy candidate. Architecture, quantization and
  // parameter count stay the managed model's, so both files must carry the same GGUF identity.
  ModelExpectation e = managed_model_expectation(manifest);
  e.sha256 = manifest.legacy_read_only_candidate.sha256;
  e.bytes = manifest.legacy_read_only_candidate.bytes;
  return e;
}

std::string serialize_model_verification_record(const ModelVerificationRecord& record) {
  // Written by hand: the write time is a 128-bit integer.
  std::string out = "{\n  \"schemaVersion\": " + std::to_string(record.schema_version) +
                    ",\n  \"bytes\": " + std::to_string(record.bytes) + ",\n  \"sha256\": ";
  // Writes the digest as a JSON string value.
  json::append_string(out, record.sha256);
  // The time goes through to_decimal because it may exceed 64 bits. The text ends at the closing
  // brace with no trailing newline.
  out += ",\n  \"modifiedUnixNanos\": " + to_decimal(record.modified_unix_nanos) + "\n}";
  return out;
}

std::expected<ModelVerificationRecord, std::string> deserialize_model_verification_record(std::string_view text) {
  using R = ModelVerificationRecord;
  // The table is built once; each key maps to a member and the reader that parses it.
  static const json::Field<R> fields[] = {
      json::field("schemaVersion", &R::schema_version, json::read_u32),
      json::field("bytes", &R::bytes, json::read_u64),
      json::field("sha256", &R::sha256, json::read_text),
      json::field("modifiedUnixNanos", &R::modified_unix_nanos, json::read_u64),
  };
  // Unknown keys fail the parse, and refuse_every_duplicate fails it on any repeated key;
  // record_matches treats either as a stale record.
  const json::RecordShape shape{.name = "ModelVerificationRecord", .unknown_keys = json::UnknownKeys::Refuse};
  return json::read_record_text<R>(text, json::refuse_every_duplicate, shape, fields);
}

// The positional initialiser depends on ModelOriginRecord's declared order: bytes, display name,
// license, model id, provenance, schema version, sha256, source repository, source revision.
// Reordering that struct would silently swap the string fields.
ModelOriginRecord model_origin_record(const OnlineAssetsManifest& manifest) {
  const auto& m = manifest.model;
  return {m.artifact.bytes, m.display_name, m.license,          m.model_id,       m.provenance,
          1,                m.artifact.sha256, m.source_repository, m.source_revision};
}

std::string serialize_model_origin_record(const ModelOriginRecord& r) {
  json::Value v = json::Value::object();  // sorted keys
  v["bytes"] = r.bytes;
  v["displayName"] = r.display_name;
  v["license"] = r.license;
  v["modelId"] = r.model_id;
  v["provenance"] = r.provenance;
  v["schemaVersion"] = r.schema_version;
  v["sha256"] = r.sha256;
  v["sourceRepository"] = r.source_repository;
  v["sourceRevision"] = r.source_revision;
  return json::dump_pretty(v);
}

// Compares whole components, so /a/bc is not within /a/b. The loop walks base, and running out of
// path components first means path is shorter than base. A path equal to base counts as within,
// which install_downloaded_model refuses separately.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::expected<GgufSummary, std::string> verify_model_candidate(const std::filesystem::path& path,
                                                               const ModelExpectation& expected,
                                                               SetupRuntimeState& state) {
  // inspect_entry looks at the entry itself and status_of at what it resolves to. The candidate
  // must exist, and the resolved target must be a regular file.
  auto entry = platform::inspect_entry(path);
  auto followed = platform::status_of(path);
  if (!path.is_absolute() || !entry || entry->kind == platform::EntryKind::Missing || !followed ||
      !followed->regular) {
    return std::unexpected("model candidate must be an absolute regular file");
  }
  // Size is compared before hashing, so a wrong-sized file fails without being read.
  if (followed->size != expected.bytes) {
    return std::unexpected("model size mismatch: expected " + std::to_string(expected.bytes) + ", got " +
                           std::to_string(followed->size));
  }
  // Each callback passes the bytes hashed so far and the total to the shared setup state.
  auto digest = sha256_of_file(path, kModelHashBuffer, [&state](std::uint64_t hashed, std::uint64_t total) {
    publish_verification_progress(state, hashed, total);
  });
  if (!digest) return io_failure(digest.error());
  if (!digests_equal_ignoring_case(*digest, expected.sha256)) return std::unexpected("model SHA-256 mismatch");
  // The header is read only after the digest matches. An identity mismatch here therefore means
  // the expectation disagrees with the very bytes it names.
  auto summary = read_gguf_summary(path);
  if (!summary) return std::unexpected(gguf_error_text(summary.error()));
  if (auto identity = check_identity(*summary, expected); !identity) return std::unexpected(identity.error());
  return *summary;
}

std::expected<GgufSummary, std::string> verify_installed_model(const ProductPaths& paths,
                                                               const ModelExpectation& expected,
                                                               SetupRuntimeState& state) {
  return check_managed_file(paths, expected, state);
}

std::expected<void, std::string> write_model_verification_record(const std::filesystem::path& record_path,
                                                                 const std::filesystem::path& model_path,
                                                                 const ModelExpectation& expected) {
  // The time comes from the model's current status, and the digest is stored lower-cased, matching
  // what record_matches later compares.
  auto status = platform::status_of(model_path);
  if (!status) return io_failure(status.error());
  auto modified = file_modified_unix_nanos(status->modified_seconds, status->modified_nanoseconds);
  if (!modified) return std::unexpected(describe(modified.error()));
  const std::string text =
      serialize_model_verification_record({1, expected.bytes, text::lower_ascii(expected.sha256), *modified});
  // Writing to a temporary and then moving it over any old record means a reader finds either the
  // old record or the new one, each whole.
  const auto temporary = temporary_record_path(record_path);
  if (auto written = write_new_file(temporary, text); !written) return written;
  if (auto placed = replace_file(temporary, record_path); !placed) return std::unexpected(describe(placed.error()));
  return {};
}

std::expected<void, std::string> install_downloaded_model(const ProductPaths& paths,
                                                          const std::filesystem::path& downloaded,
                                                          const ModelExpectation& expected,
                                                          std::string_view origin_bytes, SetupRuntimeState& state) {
  // An existing model file, of any kind, goes through check_managed_file and is kept; the download
  // is then left untouched.
  if (auto present = platform::inspect_entry(paths.model_file);
      present && present->kind != platform::EntryKind::Missing) {
    auto kept = check_managed_file(paths, expected, state);
    if (!kept) return std::unexpected(kept.error());
    return {};
  }
  // Canonical forms are compared, so .. segments and links in either path are resolved before the
  // containment test.
  auto source = platform::canonical_path(downloaded);
  if (!source) return io_failure(source.error());
  auto downloads = platform::canonical_path(paths.model_downloads_directory);
  if (!downloads) return io_failure(downloads.error());
  auto source_status = platform::status_of(*source);
  // The source must lie strictly inside the downloads folder, not be that folder, and be a regular
  // file.
  if (!path_within(*source, *downloads) || *source == *downloads || !source_status || !source_status->regular) {
    return std::unexpected("downloaded model is outside the fixed product workspace");
  }
  if (auto checked = verify_model_candidate(*source, expected, state); !checked) {
    return std::unexpected(checked.error());
  }
  // The destination is inspected again after the folder is created. A file found there, or a
  // failed inspection, ends the install before anything is moved.
  if (auto made = platform::create_directories(paths.model_directory); !made) return io_failure(made.error());
  if (auto appeared = platform::inspect_entry(paths.model_file);
      !appeared || appeared->kind != platform::EntryKind::Missing) {
    return std::unexpected("model destination appeared during installation");
  }
  const auto origin = paths.model_directory / kModelOriginRecordName;
  const auto temporary = temporary_record_path(origin);
  // The origin record is written before the model moves, so a write failure leaves nothing
  // renamed.
  if (auto written = write_new_file(temporary, origin_bytes); !written) return written;
  if (auto moved = platform::rename_replacing(*source, paths.model_file); !moved) return io_failure(moved.error());
  // If the origin record cannot be placed, the model is moved back to its download path and the
  // temporary is removed. Both cleanup results are ignored, and the placement error is returned.
  if (auto placed = replace_file(temporary, origin); !placed) {
    (void)platform::rename_replacing(paths.model_file, *source);
    (void)platform::remove_file(temporary);
    return std::unexpected(describe(placed.error()));
  }
  (void)write_model_verification_record(paths.model_directory / kModelVerificationRecordName, paths.model_file,
                                        expected);
  // Success stands even if the verification record above was not written; the next
  // verify_installed_model then re-hashes instead of trusting a record.
  return {};
}

}  // namespace tolmak::provisioning
