/*
 * Runs download_artifact end to end against a scripted HTTPS server on loopback that serves a
 * temporary "served" directory and writes its own CA file. Each test downloads a one-artifact
 * manifest into downloads(). It then inspects the result or error, the task record in the record
 * subdirectory, the partial file and the server's request log. Scripts attach faults to a path: a
 * status, a Content-Range header, a short or long body, a cut, a stall, a trickle or a redirect.
 * Pausing is driven by an atomic flag that the download polls.
 */
#include "provisioning/download.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/file_faults.hpp"
#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"
#include "support/scripted_https_server.hpp"

namespace tolmak::provisioning {
namespace {

using namespace std::chrono_literals;
using ::tolmak::testing::HttpsFault;
using K = HttpsFault::Kind;
using EK = DownloadError::Kind;

// The artifact is 2000 bytes, and the task-file test artifacts use the same size, so 1000 is
// always a mid-file resume point.
constexpr std::uint64_t kSize = 2000;

class DownloadTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root_ is set before make_server uses it. root_ is
  // canonical so that paths compare equal with those the download resolves.
  DownloadTest()
      : root_(std::filesystem::canonical(dir_.path())), server_(make_server()) {
    // A repeating run of the 23 letters 'a' to 'w', so a body resumed at the wrong offset yields
    // different bytes and a different digest.
    for (std::uint64_t i = 0; i < kSize; ++i) content_.push_back(static_cast<char>('a' + i % 23));
    testing::write_file(root_ / "served" / "a.bin", content_);
    config_ = testing::release_like_config();
    config_.ca_file = root_ / "ca.pem";
    // One second, well under the four-second stall scripted below, so a stall fails the attempt.
    config_.stall_timeout = 1000ms;
    artifact_ = {"a", ArtifactType::Runtime, "v1", server_->url("/a.bin"), "a.bin", kSize, sha_of(content_)};
    // The loopback server is reached directly whatever proxy the machine names.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.set(name, std::nullopt);
  }

  std::unique_ptr<::tolmak::testing::ScriptedHttpsServer> make_server() {
    std::filesystem::create_directories(root_ / "served");
    return std::make_unique<::tolmak::testing::ScriptedHttpsServer>(root_ / "served", root_ / "ca.pem");
  }
  static std::string sha_of(const std::string& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
  }
  std::filesystem::path downloads() const { return root_ / "downloads"; }
  // The same naming the task record uses: file name, the first 16 digest characters, ".part".
  std::filesystem::path partial() const { return downloads() / ("a.bin." + artifact_.sha256.substr(0, 16) + ".part"); }
  std::filesystem::path record_path() const {
    return downloads() / ".tolmak-local-gateway-download-tasks" / ("task-" + artifact_.sha256 + ".json");
  }
  // Dereferences without a check, so it may only be called once a readable record exists.
  DownloadTaskMetadata record() const { return *deserialize_download_task(testing::read_file(record_path())); }

  // The pause callback reads the flag each time it is polled, so a progress callback can request a
  // pause in the middle of the body.
  std::expected<DownloadedArtifact, DownloadError> run(const ProgressCallback& progress = {}) {
    FixedAssetManifest manifest;
    manifest.artifacts = {artifact_};
    return download_artifact(config_, manifest, "a", downloads(), [this] { return pause_requested_.load(); }, progress);
  }
  // Writes the first `length` bytes of the real content, so a correct resume from it produces the
  // right file.
  void plant_partial(std::uint64_t length) { testing::write_file(partial(), content_.substr(0, length)); }
  std::vector<::tolmak::testing::HttpsRequestLog> requests() const { return server_->requests(); }

  platform::testing::ScopedEnv env_;
  platform::testing::TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<::tolmak::testing::ScriptedHttpsServer> server_;
  std::string content_;
  ProvisioningConfig config_;
  ArtifactManifest artifact_;
  std::atomic<bool> pause_requested_{false};
};

// A fresh download sends no Range header, asks for identity encoding, renames the partial file to
// the final name and records Completed with the full size.
TEST_F(DownloadTest, FirstDownloadSendsNoRangeAndPromotes) {
  auto done = run();
  ASSERT_TRUE(done.has_value()) << describe(done.error());
  EXPECT_EQ(done->path, downloads() / "a.bin");
  EXPECT_EQ(done->sha256, artifact_.sha256);
  EXPECT_EQ(done->resumed_from_bytes, 0u);
  EXPECT_EQ(testing::read_file(downloads() / "a.bin"), content_);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_FALSE(requests()[0].range.has_value());
  EXPECT_EQ(requests()[0].accept_encoding, "identity");
  const DownloadTaskMetadata r = record();
  EXPECT_EQ(r.state, DownloadState::Completed);
  EXPECT_EQ(r.completed_bytes, kSize);
  EXPECT_FALSE(r.last_failure.has_value());

  // A final file already there: refused, nothing touched.
  const std::string before = testing::read_file(record_path());
  // The existing final file makes the second run fail with DestinationExists before any request is
  // made or the record is rewritten.
  auto again = run();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, EK::DestinationExists);
  EXPECT_EQ(testing::read_file(record_path()), before);
  EXPECT_EQ(requests().size(), 1u);
}

// Each script against a resume from a 1,000-byte partial file (or a fresh
// start where `partial` is 0): the error, the record, the partial length.
TEST_F(DownloadTest, ScriptedAnswers) {
  // The defaults describe a success, so a successful case sets only the planted length and the
  // expected resume point.
  struct Case {
    const char* name;
    std::uint64_t partial;
    std::vector<HttpsFault> faults;
    std::optional<EK> error;  // none: success
    std::string text = {};
    DownloadState state = DownloadState::Completed;
    std::optional<DownloadFailureKind> last_failure = std::nullopt;
    std::uint64_t partial_after = 0;
    std::uint64_t resumed = 0;
  };
  // A fault that only replaces the Content-Range header of the answer with the given text.
  auto range = [](std::string header) { return HttpsFault{K::ContentRange, 0, 0, 0ms, std::move(header), {}}; };
  // Resume rules: a leading plus sign is accepted. An end equal to the total, a start other than
  // the planted length, an unknown or different total, "=" in place of the space, and a 206
  // without a range are all Range errors. A full 200 answer to a range request restarts from zero.
  // A 206 to a request without a range is a Network error. A long body keeps exactly kSize bytes,
  // a short one keeps 1500, and a cut or a stall keeps what arrived and is reported as Io.
  const std::vector<Case> cases = {
      {"resume", 1000, {}, std::nullopt, "", DownloadState::Completed, std::nullopt, 0, 1000},
      {"start with a plus sign", 1000, {range("bytes +1000-1999/2000")}, std::nullopt, "", DownloadState::Completed,
       std::nullopt, 0, 1000},
      {"end equals total", 1000, {range("bytes 1000-2000/2000")}, EK::Range, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Range, 1000},
      {"start 999", 1000, {range("bytes 999-1999/2000")}, EK::Range, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Range, 1000},
      {"total asterisk", 1000, {range("bytes 1000-1999/*")}, EK::Range, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Range, 1000},
      {"total 2001", 1000, {range("bytes 1000-1999/2001")}, EK::Range, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Range, 1000},
      {"equals sign", 1000, {range("bytes=1000-1999/2000")}, EK::Range, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Range, 1000},
      {"206 without a range", 1000, {{K::Status, 206}}, EK::Range, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Range, 1000},
      {"whole file to a range", 1000, {{K::IgnoreRange}}, std::nullopt, "", DownloadState::Completed, std::nullopt, 0, 0},
      {"206 to a fresh start", 0, {{K::Status, 206}}, EK::Network, "unexpected HTTP response status 206",
       DownloadState::FailedRetryable, DownloadFailureKind::Network, 0},
      {"404", 1000, {{K::Status, 404}}, EK::Network, "unexpected HTTP response status 404", DownloadState::FailedRetryable,
       DownloadFailureKind::Network, 1000},
      {"416 to a range", 1000, {{K::Status, 416}}, EK::Network, "unexpected HTTP response status 416",
       DownloadState::FailedRetryable, DownloadFailureKind::Network, 1000},
      {"one byte too many", 0, {{K::LongBody, 0, 1}}, EK::Size, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Size, kSize},
      {"short body", 0, {{K::ShortBody, 0, 1500}}, EK::Size, "", DownloadState::FailedRetryable, DownloadFailureKind::Size,
       1500},
      {"cut mid-body", 0, {{K::CutAfter, 0, 700}}, EK::Io, "", DownloadState::FailedRetryable, DownloadFailureKind::Io, 700},
      {"reset before the head", 1000, {{K::Reset}}, EK::Network, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Network, 1000},
      {"stall inside the body", 0, {{K::Stall, 0, 500, 4000ms}}, EK::Io, "", DownloadState::FailedRetryable,
       DownloadFailureKind::Io, 500},
  };
  // Each case starts from an empty downloads directory, so no record or partial file carries over.
  for (const auto& c : cases) {
    std::filesystem::remove_all(downloads());
    if (c.partial > 0) plant_partial(c.partial);
    server_->script("/a.bin", c.faults);
    auto done = run();
    if (!c.error) {
      ASSERT_TRUE(done.has_value()) << c.name << ": " << describe(done.error());
      EXPECT_EQ(done->resumed_from_bytes, c.resumed) << c.name;
      EXPECT_EQ(testing::read_file(done->path), content_) << c.name;
      continue;
    }
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().kind, *c.error) << c.name << ": " << describe(done.error());
    if (!c.text.empty()) {
      EXPECT_EQ(done.error().text, c.text) << c.name;
    }
    // On failure the record names the state and failure kind, and the partial file must hold
    // exactly the leading part of the real content that was kept.
    const DownloadTaskMetadata r = record();
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.last_failure, c.last_failure) << c.name;
    EXPECT_EQ(testing::read_file(partial()), content_.substr(0, c.partial_after)) << c.name;
  }
}

// The partial file's data is flushed when the body ends; a flush that fails
// is a failed attempt (the bytes may not be on the disk), never a verified file.
TEST_F(DownloadTest, FailedFlushOfThePartialFileFailsTheAttempt) {
  // The fault is on the partial file's data sync, so the body is fully received before the
  // failure.
  platform::ScopedFileFault fault({platform::FileOperation::SyncData, EIO, partial()});
  auto done = run();
  EXPECT_TRUE(fault.fired());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, EK::Io) << describe(done.error());
  EXPECT_EQ(record().state, DownloadState::FailedRetryable);
  EXPECT_EQ(record().last_failure, DownloadFailureKind::Io);
  EXPECT_FALSE(std::filesystem::exists(downloads() / "a.bin"));
  EXPECT_EQ(testing::read_file(partial()), content_) << "the partial file is kept for the next attempt";
}

// The short body leaves 1500 bytes, so the resume asks for "bytes=1500-". retry_count is 1 because
// the attempt before it failed.
TEST_F(DownloadTest, ResumeAfterAShortBodyAndAfterTooManyBytes) {
  server_->script("/a.bin", {{K::ShortBody, 0, 1500}});
  EXPECT_EQ(run().error().kind, EK::Size);
  auto resumed = run();
  ASSERT_TRUE(resumed.has_value()) << describe(resumed.error());
  EXPECT_EQ(requests().back().range, "bytes=1500-");
  EXPECT_EQ(record().retry_count, 1u);

  // Too many bytes: the partial file holds exactly the artifact, so the next
  // call verifies it without a request.
  std::filesystem::remove_all(downloads());
  // The extra byte is never written, so the partial file holds exactly the artifact. The next run
  // verifies it without a request and reports the whole size as resumed.
  server_->script("/a.bin", {{K::LongBody, 0, 1}});
  auto first = run();
  EXPECT_EQ(first.error().expected_bytes, kSize);
  EXPECT_EQ(first.error().actual_bytes, kSize + 1);
  const std::size_t asked = requests().size();
  auto verified = run();
  ASSERT_TRUE(verified.has_value()) << describe(verified.error());
  EXPECT_EQ(requests().size(), asked);
  EXPECT_EQ(verified->resumed_from_bytes, kSize);
}

// The Hash error carries the real digest, and the partial file is deleted. The record shows
// FailedIntegrity at zero bytes. The second failing run therefore starts over without a Range
// header and raises retry_count to 1.
TEST_F(DownloadTest, WrongDigestDeletesThePartialAndCountsTheRetry) {
  artifact_.sha256 = std::string(64, 'e');
  auto bad = run();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, EK::Hash);
  EXPECT_EQ(bad.error().actual_sha256, sha_of(content_));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_EQ(record().state, DownloadState::FailedIntegrity);
  EXPECT_EQ(record().last_failure, DownloadFailureKind::Hash);
  EXPECT_EQ(record().completed_bytes, 0u);
  EXPECT_EQ(run().error().kind, EK::Hash);
  EXPECT_EQ(record().retry_count, 1u);
  EXPECT_FALSE(requests().back().range.has_value());

  // A digest in upper case matches; the result is lower case.
  artifact_.sha256 = sha_of(content_);
  for (char& ch : artifact_.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper = run();
  ASSERT_TRUE(upper.has_value()) << describe(upper.error());
  EXPECT_EQ(upper->sha256, sha_of(content_));
}

// The trickle sends 100-byte chunks 20 ms apart, and the first progress report sets the pause
// flag, so the download stops between chunks with part of the file kept. Paused is not a failure:
// last_failure stays empty, and the resume from the kept length leaves retry_count at 0.
TEST_F(DownloadTest, PauseStopsBetweenChunksAndResumes) {
  server_->script("/a.bin", {{K::Trickle, 0, 100, 20ms}});
  auto paused = run([&](const DownloadProgress&) { pause_requested_ = true; });
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().kind, EK::Paused);
  const std::uint64_t kept = std::filesystem::file_size(partial());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kSize);
  EXPECT_EQ(record().state, DownloadState::Paused);
  EXPECT_EQ(record().completed_bytes, kept);
  EXPECT_FALSE(record().last_failure.has_value());

  pause_requested_ = false;
  auto resumed = run();
  ASSERT_TRUE(resumed.has_value()) << describe(resumed.error());
  EXPECT_EQ(requests().back().range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(resumed->resumed_from_bytes, kept);
  EXPECT_EQ(record().retry_count, 0u);
}

// At 100 bytes per 30 ms the body takes about 20 chunks, enough for several reports. The first
// chunk is reported at once. Later reports are at least 240 ms apart, except the last two: the
// report for the completing chunk and a final one with zero seconds remaining.
TEST_F(DownloadTest, ProgressCadenceOnATrickle) {
  server_->script("/a.bin", {{K::Trickle, 0, 100, 30ms}});
  std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadProgress>> reports;
  auto done = run([&](const DownloadProgress& p) { reports.emplace_back(std::chrono::steady_clock::now(), p); });
  ASSERT_TRUE(done.has_value()) << describe(done.error());
  ASSERT_GE(reports.size(), 3u);
  EXPECT_LT(reports.front().second.completed_bytes, kSize);  // the first chunk, at once
  // The loop stops before the final two reports, which may come close together.
  for (std::size_t i = 1; i + 2 < reports.size(); ++i) {
    EXPECT_GE(reports[i].first - reports[i - 1].first, 240ms) << i;
  }
  // The completing chunk, then the end of the body.
  EXPECT_EQ(reports[reports.size() - 2].second.completed_bytes, kSize);
  EXPECT_EQ(reports.back().second.completed_bytes, kSize);
  EXPECT_EQ(reports.back().second.estimated_seconds_remaining, 0u);
  EXPECT_EQ(reports.back().second.total_bytes, kSize);
}

// A missing CA file, a CA file from another server, a host name the certificate does not cover,
// and a redirect to plain HTTP must all fail as Network, and each failure must be recorded.
TEST_F(DownloadTest, TrustAndRedirects) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"unknown CA", [&] { config_.ca_file.reset(); }},
      {"other CA", [&] {
         ::tolmak::testing::ScriptedHttpsServer other(root_ / "served", root_ / "other-ca.pem");
         config_.ca_file = root_ / "other-ca.pem";
       }},
      {"wrong host name", [&] { artifact_.download_url = "https://localhost:" + std::to_string(server_->port()) + "/a.bin"; }},
      {"redirect to plain HTTP", [&] {
         server_->script("/a.bin", {{K::Redirect, 0, 0, 0ms, "bytes 0-1/2", "http://127.0.0.1:1/a.bin"}});
       }},
  };
  for (const auto& c : cases) {
    // Each case resets the CA file, the URL and the downloads directory before applying its own
    // change.
    config_.ca_file = root_ / "ca.pem";
    artifact_.download_url = server_->url("/a.bin");
    std::filesystem::remove_all(downloads());
    c.arrange();
    auto done = run();
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().kind, EK::Network) << c.name << ": " << describe(done.error());
    EXPECT_EQ(record().last_failure, DownloadFailureKind::Network) << c.name;
  }
}

// A followed redirect's headers never count: its Content-Range would fit, the
// final 206 has none.
TEST_F(DownloadTest, RedirectHeadersAreForgotten) {
  // The partial file stays after the Range failure, so the second run resumes from 1000 as well.
  // Its redirect carries the malformed range "x", which is ignored.
  plant_partial(1000);
  server_->script("/a.bin", {{K::Redirect, 0, 0, 0ms, "bytes 1000-1999/2000", server_->url("/b.bin")}});
  server_->script("/b.bin", {{K::Status, 206}});
  auto done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, EK::Range);

  // Followed to a good answer, the download succeeds.
  server_->script("/a.bin", {{K::Redirect, 0, 0, 0ms, "x", server_->url("/a.bin")}});
  auto followed = run();
  ASSERT_TRUE(followed.has_value()) << describe(followed.error());
  EXPECT_EQ(followed->resumed_from_bytes, 1000u);
}

// The overlong partial file is set aside rather than resumed, and the record shows FailedIntegrity
// with Size. The next run downloads from zero and counts one retry.
TEST_F(DownloadTest, OverlongPartialAndForeignRecordAreSetAside) {
  plant_partial(kSize);
  testing::write_file(partial(), content_ + "!");
  auto first = run();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, EK::Size);
  EXPECT_EQ(first.error().actual_bytes, kSize + 1);
  EXPECT_EQ(record().state, DownloadState::FailedIntegrity);
  EXPECT_EQ(record().last_failure, DownloadFailureKind::Size);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  auto second = run();
  ASSERT_TRUE(second.has_value()) << describe(second.error());
  EXPECT_EQ(record().retry_count, 1u);

  // A record that does not parse: moved aside with its partial file, fresh from zero.
  std::filesystem::remove(downloads() / "a.bin");
  testing::write_file(record_path(), "{not json");
  plant_partial(1000);
  auto fresh = run();
  ASSERT_TRUE(fresh.has_value()) << describe(fresh.error());
  EXPECT_EQ(fresh->resumed_from_bytes, 0u);
  std::size_t invalid_records = 0;
  std::size_t invalid_partials = 0;
  // Walks the record subdirectory as well, since set-aside records are renamed where they sit.
  for (const auto& e : std::filesystem::recursive_directory_iterator(downloads())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("task-") && name.find(".json.invalid-") != std::string::npos) ++invalid_records;
    if (name.find(".part.invalid-") != std::string::npos) ++invalid_partials;
  }
  EXPECT_EQ(invalid_records, 1u);
  EXPECT_EQ(invalid_partials, 2u);  // this one and the overlong one
}

// Only "bytes", one space, start-end/total with optional plus signs passes. It must have no
// trailing text, values within u64, an end not below the start, a start equal to the expected
// offset and a total equal to the artifact size. The one-byte range 1000-1000 passes, so the
// parser does not require the end to reach total minus one.
TEST(ContentRange, Rules) {
  EXPECT_TRUE(parse_content_range("bytes 1000-1999/2000", 1000, 2000));
  EXPECT_TRUE(parse_content_range("bytes +1000-+1999/+2000", 1000, 2000));
  EXPECT_TRUE(parse_content_range("bytes 1000-1000/2000", 1000, 2000));
  for (const char* bad : {"bytes 1000-999/2000", "bytes  1000-1999/2000", "Bytes 1000-1999/2000", "bytes 1000 -1999/2000",
                          "bytes 1000-1999/2000 ", "bytes 1000-1999", "bytes", "bytes 1000-18446744073709551616/2000",
                          "bytes -1999/2000"}) {
    EXPECT_FALSE(parse_content_range(bad, 1000, 2000)) << bad;
  }
}

// The rate is (1500 - 1000) bytes over 0.5 s = 1000 B/s, and the remaining 500 bytes at that rate
// round up to 1 second. Zero elapsed time gives a zero rate and no estimate, and no progress gives
// no estimate. One byte in a century against UINT64_MAX bytes saturates the estimate at
// UINT64_MAX.
TEST(ProgressReport, RateAndRemainingTime) {
  auto p = progress_report("a", 1000, 1500, 2000, 500ms);
  EXPECT_DOUBLE_EQ(p.bytes_per_second, 1000.0);
  EXPECT_EQ(p.estimated_seconds_remaining, 1u);
  auto instant = progress_report("a", 0, 10, 2000, 0ns);
  EXPECT_EQ(instant.bytes_per_second, 0.0);
  EXPECT_FALSE(instant.estimated_seconds_remaining.has_value());
  auto idle = progress_report("a", 10, 10, 2000, 1s);
  EXPECT_FALSE(idle.estimated_seconds_remaining.has_value());
  auto slow = progress_report("a", 0, 1, UINT64_MAX, std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(slow.estimated_seconds_remaining, UINT64_MAX);
}

}  // namespace
}  // namespace tolmak::provisioning
