/*
 * Tests the per-artifact download task record and its files. The record's serialization is pinned
 * byte for byte, and its reading rules, its match against the artifact it belongs to, and the
 * naming of the partial file are each checked case by case. The fixture-based tests run on a
 * temporary download directory and a manual clock. They cover creating a record, adopting a
 * partial file that is already there, writing through a temporary file and rename, and setting an
 * unusable record aside together with its partial file. They also cover a partial file longer than
 * the artifact.
 */
#include "provisioning/download_task.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/file_faults.hpp"
#include "platform/support/temp_dir.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

using EK = DownloadError::Kind;

// The digest starts in upper case, which lets the tests show that the stored record holds it in
// lower case while the partial file name keeps the manifest's own letters.
ArtifactManifest artifact() {
  return {"llama-binaries", ArtifactType::Runtime, "b10448", "https://h/x.zip", "x.zip", 2000,
          "ABCDEF0123456789" + std::string(48, 'a')};
}

// The record that read_download_task would create for artifact(). The partial name is the file
// name, the first 16 digest characters exactly as the manifest spells them, and ".part".
DownloadTaskMetadata matching_record() {
  DownloadTaskMetadata r;
  r.artifact_id = "llama-binaries";
  r.artifact_version = "b10448";
  r.artifact_sha256 = "abcdef0123456789" + std::string(48, 'a');
  r.artifact_bytes = 2000;
  r.file_name = "x.zip";
  r.partial_file_name = "x.zip.ABCDEF0123456789.part";
  return r;
}

// Pins the field order, two-space indent, camelCase enum names, a null lastFailure and the absence
// of a trailing newline. The largest u32 retry count is written as a plain integer.
TEST(TaskRecord, GoldenBytes) {
  DownloadTaskMetadata r = matching_record();
  r.state = DownloadState::FailedRetryable;
  r.completed_bytes = 1500;
  r.retry_count = 4294967295u;
  EXPECT_EQ(serialize_download_task(r),
            "{\n  \"schemaVersion\": 1,\n  \"artifactId\": \"llama-binaries\",\n  \"artifactVersion\": \"b10448\",\n"
            "  \"artifactSha256\": \"abcdef0123456789" + std::string(48, 'a') + "\",\n  \"artifactBytes\": 2000,\n"
            "  \"fileName\": \"x.zip\",\n  \"partialFileName\": \"x.zip.ABCDEF0123456789.part\",\n"
            "  \"state\": \"failedRetryable\",\n  \"completedBytes\": 1500,\n  \"retryCount\": 4294967295,\n"
            "  \"lastFailure\": null\n}");
  r.last_failure = DownloadFailureKind::Io;
  EXPECT_TRUE(serialize_download_task(r).ends_with("\"lastFailure\": \"io\"\n}"));
  // A set lastFailure must survive a write and read unchanged.
  EXPECT_EQ(deserialize_download_task(serialize_download_task(r)), r);
}

// lastFailure may be left out. Enum values are also accepted as a one-key object whose value is
// null, and unknown keys are skipped. The array form needs all 11 fields, and enum names are
// case-sensitive. Integers are range-checked against u32, and anything after the record fails.
TEST(TaskRecord, ReadingRules) {
  const std::string good = serialize_download_task(matching_record());
  // Replaces only the first occurrence; every `from` used below does occur in `good`.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" = reads
  };
  const Case cases[] = {
      {"without lastFailure", replace(",\n  \"lastFailure\": null", ""), ""},
      {"lastFailure as a one-key object", replace("\"lastFailure\": null", "\"lastFailure\": {\"hash\": null}"), ""},
      {"state as a one-key object", replace("\"prepared\"", "{\"paused\": null}"), ""},
      {"additional key", replace("{\n", "{\"other\": [1],\n"), ""},
      {"array form", R"([1,"a","v","s",5,"f","p","prepared",0,0,null])", ""},
      {"short array", R"([1,"a","v","s",5,"f","p","prepared",0,0])",
       "invalid length 10, expected struct DownloadTaskMetadata with 11 elements"},
      {"without retryCount", replace("  \"retryCount\": 0,\n", ""), "missing field `retryCount`"},
      {"Paused with a capital", replace("\"prepared\"", "\"Paused\""),
       "unknown variant `Paused`, expected one of `prepared`, `downloading`, `paused`, `failedRetryable`, "
       "`failedIntegrity`, `verifying`, `completed`"},
      {"unknown failure", replace("\"lastFailure\": null", "\"lastFailure\": \"disk\""),
       "unknown variant `disk`, expected one of `network`, `range`, `size`, `hash`, `io`"},
      {"repeated key", replace("{\n", "{\"state\": \"paused\",\n"), "duplicate field `state`"},
      {"retry count beyond 32 bits", replace("\"retryCount\": 0", "\"retryCount\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"not a record", "7", "invalid type: integer `7`, expected struct DownloadTaskMetadata"},
      {"trailing bytes", good + "}", "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_download_task(c.text);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
  // The one-key object form selects the variant named by its key.
  EXPECT_EQ(deserialize_download_task(replace("\"lastFailure\": null", "\"lastFailure\": {\"hash\": null}"))->last_failure,
            DownloadFailureKind::Hash);
}

// The digest is compared without regard to letter case, while id, version, file name and partial
// name must match exactly. completed_bytes may equal the artifact size but not exceed it. Every
// mismatch yields the same text.
TEST(TaskRecord, MatchAgainstTheArtifact) {
  const std::string mismatch = "task metadata does not match the fixed artifact manifest";
  struct Case {
    const char* name;
    std::function<void(DownloadTaskMetadata&)> change;
    bool matches;
  };
  const Case cases[] = {
      {"as created", [](auto&) {}, true},
      {"digest in other letter case", [](auto& r) { r.artifact_sha256[0] = 'A'; }, true},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, false},
      {"file name case", [](auto& r) { r.file_name = "X.zip"; }, false},
      {"id case", [](auto& r) { r.artifact_id = "Llama-binaries"; }, false},
      {"version case", [](auto& r) { r.artifact_version = "B10448"; }, false},
      {"digest one shorter", [](auto& r) { r.artifact_sha256.pop_back(); }, false},
      {"partial name", [](auto& r) { r.partial_file_name = "x.zip.abcdef0123456789.part"; }, false},
      {"completed equal to the size", [](auto& r) { r.completed_bytes = 2000; }, true},
      {"completed one more", [](auto& r) { r.completed_bytes = 2001; }, false},
  };
  for (const auto& c : cases) {
    DownloadTaskMetadata r = matching_record();
    c.change(r);
    auto m = check_task_matches_manifest(r, artifact());
    EXPECT_EQ(m.has_value(), c.matches) << c.name;
    if (!m) {
      EXPECT_EQ(m.error().text, mismatch) << c.name;
    }
  }
}

// A trailing separator on the file name is dropped, while ".." and invalid UTF-8 are unsafe paths.
// A digest shorter than 16 characters is too short. So is one whose bytes after the 16th are not
// valid UTF-8, while a valid multi-byte character there is simply cut off.
TEST(TaskRecord, PartialFileNames) {
  struct Case {
    std::string file_name;
    std::string sha256;
    std::string expected;  // the name, or "<kind>: text"
  };
  const std::string hex = std::string(64, 'b');
  const Case cases[] = {
      {"x.zip", hex, "x.zip.bbbbbbbbbbbbbbbb.part"},
      {"x.zip/", hex, "x.zip.bbbbbbbbbbbbbbbb.part"},
      {"..", hex, "unsafePath: invalid destination filename"},
      {"\xff.zip", hex, "unsafePath: invalid destination filename"},
      {"x.zip", "0123456789abcde", "manifest: artifact SHA-256 is too short"},
      {"x.zip", "0123456789abcdef\x80", "manifest: artifact SHA-256 is too short"},
      {"x.zip", "0123456789abcdef\xc3\xa9", "x.zip.0123456789abcdef.part"},
  };
  for (const auto& c : cases) {
    ArtifactManifest a = artifact();
    a.file_name = c.file_name;
    a.sha256 = c.sha256;
    auto name = partial_file_name(a);
    // describe renders an error as its kind, a colon and its text, which is how the failing cases
    // are written.
    EXPECT_EQ(name ? *name : describe(name.error()), c.expected) << c.file_name;
  }
}

class TaskFiles : public ::testing::Test {
 protected:
  // Assumes preparation succeeds and returns the directories for "d" under the temporary
  // directory, created on first use.
  DownloadDirectories prepare() { return *prepare_download_directory(dir_ / "d"); }
  platform::testing::TempDir dir_;
  ManualClock clock_;
};

// A relative path is refused before anything is created, so no "downloads" directory appears under
// the working directory. A regular file gives Io. A symlinked directory is resolved to its
// canonical target, and the record subdirectory is created inside that target.
TEST_F(TaskFiles, DirectoryPreparation) {
  auto relative = prepare_download_directory("downloads/runtime");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().text, "download directory must be an absolute caller-approved product directory");
  EXPECT_FALSE(std::filesystem::exists("downloads"));

  testing::write_file(dir_ / "file", "x");
  EXPECT_EQ(prepare_download_directory(dir_ / "file").error().kind, EK::Io);
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto linked = prepare_download_directory(dir_ / "link");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->download_directory, std::filesystem::canonical(dir_ / "real"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "real" / ".tolmak-local-gateway-download-tasks"));
}

// A new record starts as Prepared at zero bytes with the digest in lower case. It is written to
// disk at once, under a name built from the lower-case digest.
TEST_F(TaskFiles, NewRecordsAdoptPartialFiles) {
  const DownloadDirectories d = prepare();
  const auto partial = d.download_directory / "x.zip.ABCDEF0123456789.part";
  auto fresh = read_download_task(d, artifact(), clock_);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->state, DownloadState::Prepared);
  EXPECT_EQ(fresh->completed_bytes, 0u);
  EXPECT_EQ(fresh->artifact_sha256, "abcdef0123456789" + std::string(48, 'a'));
  const auto record_file = d.record_directory / ("task-abcdef0123456789" + std::string(48, 'a') + ".json");
  EXPECT_EQ(testing::read_file(record_file), serialize_download_task(*fresh));

  // With the record gone, an existing partial file is adopted, and its 1000-byte length becomes
  // completed_bytes.
  std::filesystem::remove(record_file);
  testing::write_file(partial, std::string(1000, 'p'));
  auto adopted = read_download_task(d, artifact(), clock_);
  EXPECT_EQ(adopted->completed_bytes, 1000u);

  // A leftover temporary record is overwritten by the next write.
  testing::write_file(record_file.string() + ".tmp", "junk");
  DownloadTaskMetadata r = *adopted;
  r.state = DownloadState::Paused;
  ASSERT_TRUE(write_download_task(d, artifact(), r).has_value());
  EXPECT_EQ(*read_download_task(d, artifact(), clock_), r);
  EXPECT_FALSE(std::filesystem::exists(record_file.string() + ".tmp"));

  // A record that does not belong to the artifact is never written.
  r.completed_bytes = 2001;
  // completed_bytes of 2001 exceeds the 2000-byte artifact, so the match fails and nothing is
  // written.
  EXPECT_EQ(write_download_task(d, artifact(), r).error().kind, EK::TaskRecord);
}

// Each step of a record write that fails is reported, and the record on disk
// stays the one before: a record whose data never reached the disk must not
// take the old one's place.
TEST_F(TaskFiles, FailedRecordWriteKeepsThePreviousRecord) {
  // Creating the record first gives a known previous version on disk to compare against after each
  // failed write.
  const DownloadDirectories d = prepare();
  const auto record_file = d.record_directory / ("task-abcdef0123456789" + std::string(48, 'a') + ".json");
  const auto temporary = std::filesystem::path(record_file.string() + ".tmp");
  ASSERT_TRUE(read_download_task(d, artifact(), clock_).has_value());
  const std::string before = testing::read_file(record_file);
  DownloadTaskMetadata r = matching_record();
  r.state = DownloadState::Paused;
  r.completed_bytes = 1000;
  // Each of create, write, data sync and rename is made to fail with EIO on the temporary path in
  // turn, and the fault object confirms the operation was actually reached.
  for (auto operation : {platform::FileOperation::Create, platform::FileOperation::Write,
                         platform::FileOperation::SyncData, platform::FileOperation::Rename}) {
    SCOPED_TRACE(static_cast<int>(operation));
    platform::ScopedFileFault fault({operation, EIO, temporary});
    auto written = write_download_task(d, artifact(), r);
    EXPECT_TRUE(fault.fired());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, EK::Io);
    EXPECT_EQ(testing::read_file(record_file), before);
  }
  // With no fault left, the same record now replaces the previous one.
  ASSERT_TRUE(write_download_task(d, artifact(), r).has_value());
  EXPECT_EQ(testing::read_file(record_file), serialize_download_task(r));
}

// Three unusable records are each tried on a fresh directory: invalid UTF-8, truncated JSON, and a
// readable record whose schema version 2 fails the match. Each is renamed with ".invalid-" and the
// wall-clock milliseconds, and its partial file is renamed the same way. Reading then starts again
// from zero bytes.
TEST_F(TaskFiles, UnusableRecordsAreSetAsideWithTheirPartial) {
  const DownloadDirectories d = prepare();
  const auto record_file = d.record_directory / ("task-abcdef0123456789" + std::string(48, 'a') + ".json");
  const auto partial = d.download_directory / "x.zip.ABCDEF0123456789.part";
  // 1'700'000'000'123 ms since the epoch is the suffix "1700000000123" expected on both renamed
  // files.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  for (const std::string& bytes : {std::string("\xff\xfe"), std::string("{"),
                                   [] { auto r = matching_record(); r.schema_version = 2; return serialize_download_task(r); }()}) {
    // Rebuilding the directory each time keeps one case's set-aside files from clashing with the
    // next case's.
    std::filesystem::remove_all(dir_ / "d");
    const DownloadDirectories again = prepare();
    testing::write_file(record_file, bytes);
    testing::write_file(partial, "old bytes");
    auto r = read_download_task(again, artifact(), clock_);
    ASSERT_TRUE(r.has_value()) << describe(r.error());
    EXPECT_EQ(r->completed_bytes, 0u);
    EXPECT_EQ(testing::read_file(record_file.string() + ".invalid-1700000000123"), bytes);
    EXPECT_EQ(testing::read_file(partial.string() + ".invalid-1700000000123"), "old bytes");
    EXPECT_FALSE(std::filesystem::exists(partial));
  }
}

// With no record, a partial file one byte longer than the artifact makes the first read fail with
// Size and its actual length, and the partial file is removed. That read leaves a FailedIntegrity
// record with a Size failure, which the next read returns at zero bytes.
TEST_F(TaskFiles, OverlongPartialOnANewRecord) {
  const DownloadDirectories d = prepare();
  const auto partial = d.download_directory / "x.zip.ABCDEF0123456789.part";
  testing::write_file(partial, std::string(2001, 'p'));
  auto r = read_download_task(d, artifact(), clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EK::Size);
  EXPECT_EQ(r.error().actual_bytes, 2001u);
  EXPECT_FALSE(std::filesystem::exists(partial));
  auto next = read_download_task(d, artifact(), clock_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->state, DownloadState::FailedIntegrity);
  EXPECT_EQ(next->last_failure, DownloadFailureKind::Size);
  EXPECT_EQ(next->completed_bytes, 0u);
}

}  // namespace
}  // namespace tolmak::provisioning
