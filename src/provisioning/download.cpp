#include "provisioning/download.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"
#include "net/https_get.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {
namespace {

using Kind = DownloadError::Kind;
using Fail = std::unexpected<DownloadError>;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kProgressInterval = 250ms;

Fail io_fail(const platform::FileError& e) { return Fail(DownloadError::io(e.code)); }

Fail destination_exists(const std::filesystem::path& final_path) {
  DownloadError e = DownloadError::of(Kind::DestinationExists);
  e.path = final_path;
  return Fail(std::move(e));
}

bool entry_present(const std::filesystem::path& path) {
  return platform::inspect_entry(path).value_or(platform::EntryInfo{}).kind != platform::EntryKind::Missing;
}

// The artifact's task record during one call, and its only writer: each
// event of the attempt is one method that sets the record and writes it.
class TaskAttempt {
 public:
  TaskAttempt(DownloadDirectories dirs, const ArtifactManifest& artifact, DownloadTaskMetadata record)
      : dirs_(std::move(dirs)), artifact_(&artifact), record_(std::move(record)) {}
  TaskAttempt(TaskAttempt&&) = default;
  TaskAttempt(const TaskAttempt&) = delete;
  TaskAttempt& operator=(const TaskAttempt&) = delete;

  // The attempt starts from `length` bytes; coming from a failed state counts a retry.
  std::expected<void, DownloadError> begin(std::uint64_t length) {
    record_.completed_bytes = length;
    if (record_.state == DownloadState::FailedRetryable || record_.state == DownloadState::FailedIntegrity) {
      if (record_.retry_count < std::numeric_limits<std::uint32_t>::max()) ++record_.retry_count;
    }
    record_.state = DownloadState::Downloading;
    record_.last_failure.reset();
    return write();
  }
  // The server sends the whole file: the emptied partial file starts over.
  std::expected<void, DownloadError> restart() {
    record_.completed_bytes = 0;
    return write();
  }
  std::expected<void, DownloadError> pause(std::optional<std::uint64_t> partial_length) {
    record_.state = DownloadState::Paused;
    if (partial_length) record_.completed_bytes = *partial_length;
    record_.last_failure.reset();
    return write();
  }
  std::expected<void, DownloadError> verifying() {
    record_.state = DownloadState::Verifying;
    record_.completed_bytes = artifact_->bytes;
    return write();
  }
  // The partial file was deleted for its digest.
  std::expected<void, DownloadError> wrong_digest() {
    record_.completed_bytes = 0;
    record_.state = DownloadState::FailedIntegrity;
    record_.last_failure = DownloadFailureKind::Hash;
    return write();
  }
  std::expected<void, DownloadError> completed() {
    record_.completed_bytes = artifact_->bytes;
    record_.state = DownloadState::Completed;
    record_.last_failure.reset();
    return write();
  }
  // A failed attempt, recorded with the partial file's length when measured;
  // a failure to write the record wins over `error`.
  DownloadError fail(DownloadState state, DownloadError error, std::optional<std::uint64_t> partial_length = {}) {
    if (partial_length) record_.completed_bytes = *partial_length;
    record_.state = state;
    record_.last_failure = failure_kind_of(error);
    if (auto written = write(); !written) return written.error();
    return error;
  }

 private:
  std::expected<void, DownloadError> write() { return write_download_task(dirs_, *artifact_, record_); }

  DownloadDirectories dirs_;
  const ArtifactManifest* artifact_;  // the caller's manifest outlives the call
  DownloadTaskMetadata record_;
};

// What one call works on, once the manifest, the folder and the record are checked.
struct Attempt {
  const ArtifactManifest& artifact;
  std::filesystem::path partial;
  std::filesystem::path final_path;
  std::uint64_t length = 0;  // the partial file's bytes when the attempt began
  TaskAttempt record;
};

// The body's way into the partial file: appends at most up to the artifact's
// size, counts, and reports progress.
class BodySink {
 public:
  BodySink(const ArtifactManifest& artifact, std::uint64_t start, const Clock& clock, const ProgressCallback& report)
      : artifact_(artifact), start_(start), completed_(start), clock_(clock), report_(report) {}

  std::expected<void, DownloadError> open(const std::filesystem::path& partial) {
    auto file = platform::open_for_append(partial);
    if (!file) return io_fail(file.error());
    file_ = std::move(*file);
    started_ = clock_.steady_now();
    last_report_ = started_ - std::chrono::seconds(1);
    return {};
  }

  // False when the transfer must end (`error()` says why).
  bool accept(std::string_view chunk) {
    const std::uint64_t room = artifact_.bytes - completed_;  // completed_ <= bytes always holds
    const std::size_t writable = chunk.size() < room ? chunk.size() : static_cast<std::size_t>(room);
    if (writable > 0) {
      if (auto w = file_.write_all(chunk.substr(0, writable)); !w) {
        error_ = DownloadError::io(w.error().code);
        return false;
      }
    }
    completed_ += writable;
    if (writable < chunk.size()) {
      std::uint64_t received = 0;
      if (__builtin_add_overflow(completed_, chunk.size() - writable, &received)) {
        error_ = DownloadError::of(Kind::Io, "download byte counter overflowed");
      } else {
        error_ = DownloadError::size(artifact_.bytes, received);
      }
      return false;
    }
    const auto now = clock_.steady_now();
    if (now - last_report_ >= kProgressInterval || completed_ == artifact_.bytes) {
      report(now);
    }
    return true;
  }

  // Flushes the file's data; then a last report when the body ended.
  std::expected<void, DownloadError> finish(bool report_end) {
    if (!file_.valid()) return {};
    if (auto s = platform::sync_data(file_); !s) return io_fail(s.error());
    if (auto c = file_.close(); !c) return io_fail(c.error());
    if (report_end) report(clock_.steady_now());
    return {};
  }

  std::uint64_t completed() const { return completed_; }
  const std::optional<DownloadError>& error() const { return error_; }

 private:
  void report(std::chrono::steady_clock::time_point now) {
    last_report_ = now;
    if (report_) report_(progress_report(artifact_.id, start_, completed_, artifact_.bytes, now - started_));
  }

  const ArtifactManifest& artifact_;
  std::uint64_t start_;
  std::uint64_t completed_;
  const Clock& clock_;
  const ProgressCallback& report_;
  platform::FileHandle file_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point last_report_{};
  std::optional<DownloadError> error_;
};

// The request: GET with "Accept-Encoding: identity" and, when resuming from
// `offset` > 0, "Range: bytes={offset}-".
net::HttpsGetResult send_range_request(const ProvisioningConfig& config, const std::string& url, std::uint64_t offset,
                                       const net::HttpsGetHandler& handler) {
  net::HttpsGetRequest request;
  request.url = url;
  request.range_start = offset;
  request.ca_file = config.ca_file;
  request.stall_timeout = config.stall_timeout;
  return net::https_get(request, handler);
}

// Where the answer's body starts in the file: 0 for a whole file (also when a
// range was asked for), the offset for a fitting partial answer.
std::expected<std::uint64_t, DownloadError> response_body_start(const net::HttpsHead& head, std::uint64_t offset,
                                                                std::uint64_t size) {
  if (head.status == 200) return 0;
  if (head.status == 206 && offset > 0) {
    if (!head.content_range || !parse_content_range(*head.content_range, offset, size)) {
      return Fail(DownloadError::of(Kind::Range));
    }
    return offset;
  }
  return Fail(DownloadError::of(Kind::Network, "unexpected HTTP response status " + std::to_string(head.status)));
}

// How a transfer ended, for the record.
enum class TransferEnd {
  Received,    // the artifact's bytes are all in the partial file, flushed
  Paused,      // stopped between two chunks at the user's request
  Failed,      // recorded as failedRetryable with `error`
  Unrecorded,  // `error` is returned as it is (emptying, recording or measuring failed)
};

struct TransferResult {
  TransferEnd end = TransferEnd::Received;
  std::uint64_t start = 0;                      // where the body began in the file
  std::optional<DownloadError> error;           // Failed, Unrecorded
  std::optional<std::uint64_t> partial_length;  // measured after a body that began and did not finish
};

// One request for what is missing and its way into the partial file: the
// head decides where the body starts, the sink takes the bytes.
class Transfer {
 public:
  Transfer(const ProvisioningConfig& config, Attempt& attempt, const StopRequested& stop_requested,
           const ProgressCallback& on_progress)
      : config_(config), attempt_(attempt), stop_requested_(stop_requested), on_progress_(on_progress) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  TransferResult run() {
    net::HttpsGetHandler handler;
    handler.on_head = [this](const net::HttpsHead& head) { return on_head(head); };
    handler.on_body = [this](std::string_view chunk) { return sink_->accept(chunk); };
    handler.keep_going = [this] { return !stop_requested_(); };
    const net::HttpsGetResult result =
        send_range_request(config_, attempt_.artifact.download_url, attempt_.length, handler);
    return result.head_delivered ? after_body(result) : without_body(result);
  }

 private:
  bool on_head(const net::HttpsHead& head) {
    auto body_start = response_body_start(head, attempt_.length, attempt_.artifact.bytes);
    if (!body_start) return refuse(TransferEnd::Failed, body_start.error());
    start_ = *body_start;
    if (start_ == 0 && attempt_.length > 0) {
      // The server sends the whole file: the partial file starts over.
      if (auto t = truncate_partial_file(attempt_.partial); !t) return refuse(TransferEnd::Unrecorded, t.error());
      if (auto w = attempt_.record.restart(); !w) return refuse(TransferEnd::Unrecorded, w.error());
    }
    sink_.emplace(attempt_.artifact, start_, *config_.clock, on_progress_);
    if (auto opened = sink_->open(attempt_.partial); !opened) return refuse(TransferEnd::Failed, opened.error());
    return true;
  }

  bool refuse(TransferEnd end, DownloadError error) {
    refused_ = TransferResult{end, start_, std::move(error), std::nullopt};
    return false;
  }

  // Nothing reached the partial file: the request failed, was refused or was paused.
  TransferResult without_body(const net::HttpsGetResult& result) {
    if (refused_) return *refused_;
    if (result.outcome == net::HttpsGetOutcome::Stopped && stop_requested_()) {
      return {TransferEnd::Paused, start_, std::nullopt, std::nullopt};
    }
    return {TransferEnd::Failed, start_, DownloadError::of(Kind::Network, result.text), std::nullopt};
  }

  TransferResult after_body(const net::HttpsGetResult& result) {
    std::optional<DownloadError> error = sink_->error();
    const bool paused = !error && result.outcome == net::HttpsGetOutcome::Stopped && stop_requested_();
    // A lost connection or a silent server once the body has begun is a failed read.
    if (!error && !paused && result.outcome != net::HttpsGetOutcome::Completed) {
      error = DownloadError::of(Kind::Io, result.text);
    }
    if (auto finished = sink_->finish(!error && !paused); !finished && !error) error = finished.error();
    if (error || paused) {
      auto length = read_partial_file_length(attempt_.partial);
      if (!length) return {TransferEnd::Unrecorded, start_, length.error(), std::nullopt};
      if (error) return {TransferEnd::Failed, start_, std::move(error), *length};
      return {TransferEnd::Paused, start_, std::nullopt, *length};
    }
    if (sink_->completed() < attempt_.artifact.bytes) {
      return {TransferEnd::Failed, start_, DownloadError::size(attempt_.artifact.bytes, sink_->completed()), std::nullopt};
    }
    return {TransferEnd::Received, start_, std::nullopt, std::nullopt};
  }

  const ProvisioningConfig& config_;
  Attempt& attempt_;
  const StopRequested& stop_requested_;
  const ProgressCallback& on_progress_;
  std::uint64_t start_ = 0;
  std::optional<BodySink> sink_;            // from an accepted head on
  std::optional<TransferResult> refused_;   // set when on_head refuses
};

// Steps up to the request: manifest, folder, final name free, record read,
// partial file measured, attempt begun in the record.
std::expected<Attempt, DownloadError> prepare_attempt(const ProvisioningConfig& config,
                                                      const FixedAssetManifest& manifest, std::string_view artifact_id,
                                                      const std::filesystem::path& download_directory) {
  if (auto valid = validate_assets_manifest(manifest); !valid) {
    return Fail(DownloadError::of(Kind::Manifest, describe(valid.error())));
  }
  const ArtifactManifest* found = nullptr;
  for (const auto& a : manifest.artifacts) {
    if (a.id == artifact_id) {
      found = &a;
      break;
    }
  }
  if (found == nullptr) {
    return Fail(DownloadError::of(Kind::Manifest, "fixed manifest does not contain artifact " + std::string(artifact_id)));
  }
  const ArtifactManifest& artifact = *found;
  auto dirs = prepare_download_directory(download_directory);
  if (!dirs) return std::unexpected(dirs.error());
  if (auto valid = validate_artifact_manifest(artifact); !valid) {
    return Fail(DownloadError::of(Kind::Manifest, describe(valid.error())));
  }
  std::filesystem::path final_path = dirs->download_directory / artifact.file_name;
  if (entry_present(final_path)) return destination_exists(final_path);
  auto partial = partial_file_path(dirs->download_directory, artifact);
  if (!partial) return std::unexpected(partial.error());
  auto read = read_download_task(*dirs, artifact, *config.clock);
  if (!read) return std::unexpected(read.error());
  TaskAttempt record(std::move(*dirs), artifact, std::move(*read));

  auto length = read_partial_file_length(*partial);
  if (!length) return std::unexpected(length.error());
  if (*length > artifact.bytes) {
    // Bytes that cannot be right: set aside, and the next attempt starts from zero.
    if (auto moved = quarantine_file(*partial, *config.clock); !moved) return std::unexpected(moved.error());
    return Fail(record.fail(DownloadState::FailedIntegrity, DownloadError::size(artifact.bytes, *length)));
  }
  if (auto begun = record.begin(*length); !begun) return std::unexpected(begun.error());
  return Attempt{artifact, std::move(*partial), std::move(final_path), *length, std::move(record)};
}

// Fetches what is missing; the offset the body began at once every byte is there.
std::expected<std::uint64_t, DownloadError> transfer(const ProvisioningConfig& config, Attempt& attempt,
                                                     const StopRequested& stop_requested,
                                                     const ProgressCallback& on_progress) {
  TransferResult result = Transfer(config, attempt, stop_requested, on_progress).run();
  switch (result.end) {
    case TransferEnd::Received: return result.start;
    case TransferEnd::Paused:
      if (auto w = attempt.record.pause(result.partial_length); !w) return std::unexpected(w.error());
      return Fail(DownloadError::of(Kind::Paused));
    case TransferEnd::Failed:
      return Fail(attempt.record.fail(DownloadState::FailedRetryable, std::move(*result.error), result.partial_length));
    case TransferEnd::Unrecorded: return Fail(std::move(*result.error));
  }
  return Fail(DownloadError::of(Kind::Io, "unknown transfer end"));
}

// All bytes are present: hashed, then moved to the final name when right;
// a wrong file is deleted.
std::expected<DownloadedArtifact, DownloadError> verify_and_promote(Attempt& attempt, std::uint64_t start) {
  if (auto w = attempt.record.verifying(); !w) return std::unexpected(w.error());
  auto digest = sha256_file_hex(attempt.partial);
  if (!digest) {
    return Fail(attempt.record.fail(DownloadState::FailedRetryable, DownloadError::io(digest.error().code)));
  }
  if (!digests_equal_ignoring_case(*digest, attempt.artifact.sha256)) {
    if (auto removed = remove_partial_file(attempt.partial); !removed) return std::unexpected(removed.error());
    if (auto w = attempt.record.wrong_digest(); !w) return std::unexpected(w.error());
    DownloadError e = DownloadError::of(Kind::Hash);
    e.expected_sha256 = attempt.artifact.sha256;
    e.actual_sha256 = *digest;
    return Fail(e);
  }
  if (auto promoted = promote_partial_file(attempt.partial, attempt.final_path); !promoted) {
    return std::unexpected(promoted.error());
  }
  if (auto w = attempt.record.completed(); !w) return std::unexpected(w.error());
  return DownloadedArtifact{attempt.artifact.id, attempt.final_path, std::move(*digest), attempt.artifact.bytes, start};
}

}  // namespace

bool parse_content_range(std::string_view value, std::uint64_t offset, std::uint64_t size) {
  if (value.size() < 6 || !value.starts_with("bytes ")) return false;
  const std::string_view rest = value.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view range = rest.substr(0, slash);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  const auto start = text::parse_unsigned_decimal(range.substr(0, dash));
  const auto end = text::parse_unsigned_decimal(range.substr(dash + 1));
  const auto total = text::parse_unsigned_decimal(rest.substr(slash + 1));
  if (!start || !end || !total) return false;
  return *start == offset && *start <= *end && *end < *total && *total == size;
}

DownloadProgress progress_report(std::string artifact_id, std::uint64_t start, std::uint64_t completed,
                                 std::uint64_t total, std::chrono::nanoseconds elapsed) {
  DownloadProgress p;
  p.artifact_id = std::move(artifact_id);
  p.completed_bytes = completed;
  p.total_bytes = total;
  p.resumed_from_bytes = start;
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  if (seconds <= 0) return p;
  p.bytes_per_second = static_cast<double>(completed > start ? completed - start : 0) / seconds;
  if (p.bytes_per_second > 0) {
    const double remaining = std::ceil(static_cast<double>(total > completed ? total - completed : 0) / p.bytes_per_second);
    p.estimated_seconds_remaining =
        remaining >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(remaining < 0 ? 0 : remaining);
  }
  return p;
}

std::expected<std::uint64_t, DownloadError> read_partial_file_length(const std::filesystem::path& partial) {
  auto entry = platform::inspect_entry(partial);
  if (!entry || entry->kind == platform::EntryKind::Missing) return 0;
  if (entry->kind != platform::EntryKind::Regular) return Fail(DownloadError::io(EINVAL));
  return entry->size;
}

std::expected<void, DownloadError> truncate_partial_file(const std::filesystem::path& partial) {
  if (auto t = platform::truncate_existing(partial); !t) return io_fail(t.error());
  return {};
}

std::expected<void, DownloadError> remove_partial_file(const std::filesystem::path& partial) {
  if (auto r = platform::remove_file(partial); !r) return io_fail(r.error());
  return {};
}

std::expected<void, DownloadError> promote_partial_file(const std::filesystem::path& partial,
                                                        const std::filesystem::path& final_path) {
  if (entry_present(final_path)) return destination_exists(final_path);
  auto moved = platform::rename_no_replace(partial, final_path);
  if (!moved) return moved.error().code == EEXIST ? destination_exists(final_path) : io_fail(moved.error());
  if (auto synced = platform::sync_directory(final_path.parent_path()); !synced) return io_fail(synced.error());
  return {};
}

std::expected<DownloadedArtifact, DownloadError> download_artifact(const ProvisioningConfig& config,
                                                                   const FixedAssetManifest& manifest,
                                                                   std::string_view artifact_id,
                                                                   const std::filesystem::path& download_directory,
                                                                   const StopRequested& stop_requested,
                                                                   const ProgressCallback& on_progress) {
  auto attempt = prepare_attempt(config, manifest, artifact_id, download_directory);
  if (!attempt) return std::unexpected(attempt.error());
  std::uint64_t start = attempt->length;
  if (attempt->length < attempt->artifact.bytes) {
    auto transferred = transfer(config, *attempt, stop_requested, on_progress);
    if (!transferred) return std::unexpected(transferred.error());
    start = *transferred;
  }
  return verify_and_promote(*attempt, start);
}

}  // namespace tolmak::provisioning
