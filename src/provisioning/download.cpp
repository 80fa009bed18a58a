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

// Records a failed attempt; a failure to write the record wins over `error`.
DownloadError fail_download_task(const DownloadDirectories& dirs, const ArtifactManifest& artifact,
                                 DownloadTaskMetadata& record, DownloadState state, DownloadError error) {
  record.state = state;
  record.last_failure = failure_kind_of(error);
  if (auto written = write_download_task(dirs, artifact, record); !written) return written.error();
  return error;
}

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
  bool opened() const { return file_.valid(); }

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
  if (platform::inspect_entry(final_path).value_or(platform::EntryInfo{}).kind != platform::EntryKind::Missing) {
    DownloadError e = DownloadError::of(Kind::DestinationExists);
    e.path = final_path;
    return Fail(e);
  }
  auto moved = platform::rename_no_replace(partial, final_path);
  if (!moved) {
    if (moved.error().code == EEXIST) {
      DownloadError e = DownloadError::of(Kind::DestinationExists);
      e.path = final_path;
      return Fail(e);
    }
    return io_fail(moved.error());
  }
  if (auto synced = platform::sync_directory(final_path.parent_path()); !synced) return io_fail(synced.error());
  return {};
}

std::expected<DownloadedArtifact, DownloadError> download_artifact(const ProvisioningConfig& config,
                                                                   const FixedAssetManifest& manifest,
                                                                   std::string_view artifact_id,
                                                                   const std::filesystem::path& download_directory,
                                                                   SetupRuntimeState& state,
                                                                   const ProgressCallback& on_progress) {
  if (auto valid = validate_assets_manifest(manifest); !valid) {
    return Fail(DownloadError::of(Kind::Manifest, valid.error()));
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
  const std::uint64_t size = artifact.bytes;
  auto dirs = prepare_download_directory(download_directory);
  if (!dirs) return std::unexpected(dirs.error());
  if (auto valid = validate_artifact_manifest(artifact); !valid) {
    return Fail(DownloadError::of(Kind::Manifest, valid.error()));
  }
  const std::filesystem::path final_path = dirs->download_directory / artifact.file_name;
  if (platform::inspect_entry(final_path).value_or(platform::EntryInfo{}).kind != platform::EntryKind::Missing) {
    DownloadError e = DownloadError::of(Kind::DestinationExists);
    e.path = final_path;
    return Fail(e);
  }
  auto partial = partial_file_path(dirs->download_directory, artifact);
  if (!partial) return std::unexpected(partial.error());
  auto read = read_download_task(*dirs, artifact, *config.clock);
  if (!read) return std::unexpected(read.error());
  DownloadTaskMetadata record = std::move(*read);

  auto length = read_partial_file_length(*partial);
  if (!length) return std::unexpected(length.error());
  if (*length > size) {
    // Bytes that cannot be right: set aside, and the next attempt starts from zero.
    if (auto moved = quarantine_file(*partial, *config.clock); !moved) return std::unexpected(moved.error());
    return Fail(fail_download_task(*dirs, artifact, record, DownloadState::FailedIntegrity, DownloadError::size(size, *length)));
  }

  record.completed_bytes = *length;
  if (record.state == DownloadState::FailedRetryable || record.state == DownloadState::FailedIntegrity) {
    if (record.retry_count < std::numeric_limits<std::uint32_t>::max()) ++record.retry_count;
  }
  record.state = DownloadState::Downloading;
  record.last_failure.reset();
  if (auto written = write_download_task(*dirs, artifact, record); !written) return std::unexpected(written.error());

  std::uint64_t start = *length;
  if (*length < size) {
    // The transfer: the head decides where the body starts, the sink takes the bytes.
    std::optional<BodySink> sink;
    std::optional<DownloadError> refused;
    bool open_failed = false;  // the partial file could not be opened: a failed attempt
    auto pause_requested = [&state] { return state.pause_requested.load(std::memory_order_relaxed) != 0; };

    net::HttpsGetHandler handler;
    handler.on_head = [&](const net::HttpsHead& head) {
      auto body_start = response_body_start(head, *length, size);
      if (!body_start) {
        refused = body_start.error();
        return false;
      }
      start = *body_start;
      if (start == 0 && *length > 0) {
        // The server sends the whole file: the partial file starts over.
        if (auto t = truncate_partial_file(*partial); !t) {
          refused = t.error();
          return false;
        }
        record.completed_bytes = 0;
        if (auto w = write_download_task(*dirs, artifact, record); !w) {
          refused = w.error();
          return false;
        }
      }
      sink.emplace(artifact, start, *config.clock, on_progress);
      if (auto opened = sink->open(*partial); !opened) {
        refused = opened.error();
        open_failed = true;
        return false;
      }
      return true;
    };
    handler.on_body = [&](std::string_view chunk) { return sink->accept(chunk); };
    handler.keep_going = [&] { return !pause_requested(); };

    const net::HttpsGetResult result = send_range_request(config, artifact.download_url, *length, handler);

    if (!result.head_delivered) {
      // Nothing reached the partial file: the request itself failed or was refused.
      DownloadError error = refused ? *refused
                            : (result.outcome == net::HttpsGetOutcome::Stopped && pause_requested())
                                ? DownloadError::of(Kind::Paused)
                                : DownloadError::of(Kind::Network, result.text);
      if (error.kind == Kind::Paused) {
        record.state = DownloadState::Paused;
        if (auto w = write_download_task(*dirs, artifact, record); !w) return std::unexpected(w.error());
        return Fail(error);
      }
      // A failed truncation or record write after a 200 is returned as it is.
      if (refused && !open_failed && (refused->kind == Kind::Io || refused->kind == Kind::TaskRecord)) {
        return Fail(*refused);
      }
      return Fail(fail_download_task(*dirs, artifact, record, DownloadState::FailedRetryable, error));
    }

    std::optional<DownloadError> body_error = sink->error();
    const bool paused = !body_error && result.outcome == net::HttpsGetOutcome::Stopped && pause_requested();
    // A lost connection or a silent server once the body has begun is a failed read.
    if (!body_error && !paused && result.outcome != net::HttpsGetOutcome::Completed) {
      body_error = DownloadError::of(Kind::Io, result.text);
    }
    if (auto finished = sink->finish(!body_error && !paused); !finished && !body_error) body_error = finished.error();

    if (paused && !body_error) {
      record.state = DownloadState::Paused;
      auto now_length = read_partial_file_length(*partial);
      if (!now_length) return std::unexpected(now_length.error());
      record.completed_bytes = *now_length;
      record.last_failure.reset();
      if (auto w = write_download_task(*dirs, artifact, record); !w) return std::unexpected(w.error());
      return Fail(DownloadError::of(Kind::Paused));
    }
    if (body_error) {
      auto now_length = read_partial_file_length(*partial);
      if (!now_length) return std::unexpected(now_length.error());
      record.completed_bytes = *now_length;
      return Fail(fail_download_task(*dirs, artifact, record, DownloadState::FailedRetryable, *body_error));
    }
    if (sink->completed() < size) {
      return Fail(fail_download_task(*dirs, artifact, record, DownloadState::FailedRetryable,
                                     DownloadError::size(size, sink->completed())));
    }
  }

  // All bytes are present (just received, or already there): verify.
  record.state = DownloadState::Verifying;
  record.completed_bytes = size;
  if (auto w = write_download_task(*dirs, artifact, record); !w) return std::unexpected(w.error());
  auto digest = sha256_file_hex(*partial);
  if (!digest) {
    return Fail(fail_download_task(*dirs, artifact, record, DownloadState::FailedRetryable,
                                   DownloadError::io(digest.error().code)));
  }
  if (!digests_equal_ignoring_case(*digest, artifact.sha256)) {
    if (auto removed = remove_partial_file(*partial); !removed) return std::unexpected(removed.error());
    record.completed_bytes = 0;
    record.state = DownloadState::FailedIntegrity;
    record.last_failure = DownloadFailureKind::Hash;
    if (auto w = write_download_task(*dirs, artifact, record); !w) return std::unexpected(w.error());
    DownloadError e = DownloadError::of(Kind::Hash);
    e.expected_sha256 = artifact.sha256;
    e.actual_sha256 = *digest;
    return Fail(e);
  }
  if (auto promoted = promote_partial_file(*partial, final_path); !promoted) return std::unexpected(promoted.error());
  record.completed_bytes = size;
  record.state = DownloadState::Completed;
  record.last_failure.reset();
  if (auto w = write_download_task(*dirs, artifact, record); !w) return std::unexpected(w.error());
  return DownloadedArtifact{artifact.id, final_path, std::move(*digest), size, start};
}

}  // namespace tolmak::provisioning
