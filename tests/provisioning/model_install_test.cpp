/*
 * Tests model checking and installation. verify_model_candidate runs its checks in a fixed order:
 * path, then size, then digest, then GGUF identity. verify_installed_model keeps a verification
 * record that lets a later check skip hashing, but only while the record still matches the file.
 * install_downloaded_model moves a download into place and writes both records, and puts the
 * download back if the origin record cannot be written. Each test gets a fresh product workspace
 * in a temporary folder, and an expectation that matches the bytes model_bytes builds.
 */
#include "provisioning/model_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file_faults.hpp"
#include "platform/support/temp_dir.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/gguf_builder.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

namespace fs = std::filesystem;

// Every call returns the same bytes, so the file written by a test and the expectation built in
// SetUp agree. The error texts report 42 parameters, which is the 6 by 7 tensor.
std::string model_bytes(std::string_view architecture = "tolmak35") {
  testing::GgufBuilder b;
  b.header(1, 2).kv_string("general.architecture", std::string(architecture)).kv_u32("general.file_type", 14).tensor("w", {6, 7}, 12);
  return b.bytes();
}

std::string sha_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish_hex();
}

// Sets access and modification times to the same second and nanosecond, so the modifiedUnixNanos
// written into the record is a known value. An ASSERT failure here returns only from this helper,
// not from the calling test.
void set_mtime_nanos(const fs::path& path, std::int64_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ModelInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    paths_ = *product_paths_from_base((root_ / "base").string());
    ASSERT_TRUE(create_product_directories(paths_));
    // The fields are, in order: digest, architecture, quantization, byte size and parameter count.
    // They come from the same model_bytes() the tests write.
    expected_ = {sha_of(model_bytes()), "tolmak35", "Q4_K - Small", model_bytes().size(), 42};
  }
  fs::path record() const { return paths_.model_directory / kModelVerificationRecordName; }
  // Whether the last check hashed the file: hashing moves the byte counts.
  bool hashed() { return setup_status(state_).completed_bytes != 0; }
  std::string check_installed() {
    // Resets the shared setup status first, so hashed() sees only the progress of this one check.
    publish_setup_status(state_, initial_setup_status());
    auto r = verify_installed_model(paths_, expected_, state_);
    return r ? "" : r.error();
  }

  platform::testing::TempDir dir_;
  fs::path root_;
  ProductPaths paths_;
  ModelExpectation expected_;
  SetupRuntimeState state_;
};

// Each case changes one field of a fresh copy of the expectation. A case that fails at a later
// check also shows that every earlier check passed.
TEST_F(ModelInstallTest, FullCheckFailuresInOrder) {
  const auto file = root_ / "m.gguf";
  testing::write_file(file, model_bytes());
  struct Case {
    std::string label;
    fs::path path;
    std::function<void(ModelExpectation&)> change;
    std::string error;
  };
  const std::string not_regular = "model candidate must be an absolute regular file";
  const std::vector<Case> cases = {
      {"relative", "m.gguf", {}, not_regular},
      {"folder", root_, {}, not_regular},
      {"missing", root_ / "none.gguf", {}, not_regular},
      {"one byte short of the size", file, [](ModelExpectation& e) { e.bytes += 1; },
       "model size mismatch: expected " + std::to_string(model_bytes().size() + 1) + ", got " +
           std::to_string(model_bytes().size())},
      {"digest", file, [](ModelExpectation& e) { e.sha256 = std::string(64, 'a'); }, "model SHA-256 mismatch"},
      {"upper-case digest passes", file, [](ModelExpectation& e) {
         // Upper-casing the expected digest still passes, so digests are compared without regard
         // to case. Quantization is compared with case, as the next case shows.
         for (char& c : e.sha256) c = static_cast<char>(std::toupper(c));
       }, ""},
      {"identity after size and digest", file, [](ModelExpectation& e) { e.quantization = "q4_k - small"; },
       "GGUF identity mismatch: architecture=tolmak35, parameters=42, quantization=Q4_K - Small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy per case, so one case's change does not carry into the next.
    ModelExpectation e = expected_;
    if (c.change) c.change(e);
    publish_setup_status(state_, initial_setup_status());
    auto r = verify_model_candidate(c.path, e, state_);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
  // Progress: the byte counts of the last chunk against the file's size.
  EXPECT_EQ(setup_status(state_).completed_bytes, model_bytes().size());
  // The total equals the file size as well, so the last check read the whole file.
  EXPECT_EQ(setup_status(state_).total_bytes, model_bytes().size());
}

TEST_F(ModelInstallTest, RecordSparesTheHashOnlyWhileItMatches) {
  testing::write_file(paths_.model_file, model_bytes());
  // 1,700,000,000 seconds plus 123,456,789 nanoseconds is the 1700000000123456789 the record must
  // hold.
  set_mtime_nanos(paths_.model_file, 1'700'000'000, 123'456'789);
  ASSERT_EQ(check_installed(), "");
  EXPECT_TRUE(hashed());
  EXPECT_EQ(testing::read_file(record()), "{\n  \"schemaVersion\": 1,\n  \"bytes\": " +
                                              std::to_string(model_bytes().size()) + ",\n  \"sha256\": \"" +
                                              expected_.sha256 + "\",\n  \"modifiedUnixNanos\": 1700000000123456789\n}");
  // The second check reads the matching record and skips the hash.
  ASSERT_EQ(check_installed(), "");
  EXPECT_FALSE(hashed());

  const std::string good = testing::read_file(record());
  const std::string size = std::to_string(model_bytes().size());
  struct Case {
    std::string label;
    std::string record;
    bool rehash;
  };
  std::string upper_sha = expected_.sha256;
  // The cast to unsigned char keeps std::toupper defined for every char value.
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper = good;
  // Swaps only the digest inside the good record, so all other fields still match.
  upper.replace(upper.find(expected_.sha256), upper_sha.size(), upper_sha);
  // A case-changed digest or the array form is still read as a match. An extra key, a missing key,
  // another schema version, a time off by one nanosecond, or text that is not JSON each force a
  // full hash.
  const std::vector<Case> cases = {
      {"upper-case digest", upper, false},
      {"array form", "[1, " + size + ", \"" + expected_.sha256 + "\", 1700000000123456789]", false},
      {"extra key", good.substr(0, good.size() - 2) + ",\n  \"extra\": 1\n}", true},
      {"missing key", "{\"schemaVersion\":1,\"bytes\":" + size + ",\"sha256\":\"" + expected_.sha256 + "\"}", true},
      {"version 2", "{\"schemaVersion\":2,\"bytes\":" + size + ",\"sha256\":\"" + expected_.sha256 +
                        "\",\"modifiedUnixNanos\":1700000000123456789}", true},
      {"one nanosecond later", "{\"schemaVersion\":1,\"bytes\":" + size + ",\"sha256\":\"" + expected_.sha256 +
                                   "\",\"modifiedUnixNanos\":1700000000123456790}", true},
      {"not JSON", "{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::write_file(record(), c.record);
    ASSERT_EQ(check_installed(), "");
    EXPECT_EQ(hashed(), c.rehash);
    if (c.rehash) {
      // After rehashing, the file's own values are written back, so the record equals the good one
      // again.
      EXPECT_EQ(testing::read_file(record()), good) << "a full check writes a fresh record";
    }
  }

  // A record that matches does not spare the identity check.
  auto wrong = expected_;
  wrong.architecture = "other";
  testing::write_file(record(), good);
  // Only the architecture differs, and the check still fails even though the record matches size,
  // digest and time.
  auto r = verify_installed_model(paths_, wrong, state_);
  EXPECT_EQ(r.error(), "GGUF identity mismatch: architecture=tolmak35, parameters=42, quantization=Q4_K - Small");
}

TEST_F(ModelInstallTest, InstallsADownloadWithBothRecords) {
  const auto download = paths_.model_downloads_directory / "Tolmak3.8-27B-UD-Q4_K_XL.gguf";
  testing::write_file(download, model_bytes());
  OnlineAssetsManifest manifest = testing::release_like_config().manifest;
  const std::string origin = serialize_model_origin_record(model_origin_record(manifest));
  // The origin text comes from the release-like manifest and must be written byte for byte.
  auto installed = install_downloaded_model(paths_, download, expected_, origin, state_);
  ASSERT_TRUE(installed) << installed.error();
  // The download is moved rather than copied, so it no longer exists.
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(testing::read_file(paths_.model_file), model_bytes());
  const std::string written = testing::read_file(paths_.model_directory / kModelOriginRecordName);
  EXPECT_EQ(written, origin);
  EXPECT_TRUE(written.starts_with("{\n  \"bytes\": ")) << written;
  std::size_t at = 0;
  // Each key must appear after the one before it, which checks that the keys are written in
  // ascending order, each on its own indented line.
  for (const char* key : {"bytes", "displayName", "license", "modelId", "provenance", "schemaVersion", "sha256",
                          "sourceRepository", "sourceRevision"}) {
    const auto found = written.find("\n  \"" + std::string(key) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << key << " in sorted place";
    at = found;
  }
  EXPECT_TRUE(fs::exists(record()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths_.model_directory)) names.push_back(e.path().filename());
  // Three entries: the model, the origin record and the verification record.
  EXPECT_EQ(names.size(), 3u) << "no temporary record left";

  // Present already: checked and kept; the new download stays where it is.
  testing::write_file(download, model_bytes());
  // With a valid model already installed, the call succeeds without consuming the new download.
  EXPECT_TRUE(install_downloaded_model(paths_, download, expected_, origin, state_));
  EXPECT_TRUE(fs::exists(download));
}

TEST_F(ModelInstallTest, RefusesDownloadsOutsideTheWorkspace) {
  // Three paths are tried. One is outside the workspace, one is a link inside the downloads folder
  // that points outside, and one is in a sibling folder whose name extends the downloads folder's
  // name.
  const auto outside = root_ / "elsewhere.gguf";
  testing::write_file(outside, model_bytes());
  const auto link = paths_.model_downloads_directory / "link.gguf";
  fs::create_symlink(outside, link);
  // A sibling whose name only begins like the download folder.
  const auto sibling = fs::path(paths_.model_downloads_directory.string() + "2") / "x.gguf";
  testing::write_file(sibling, model_bytes());
  for (const auto& path : {outside, link, sibling}) {
    SCOPED_TRACE(path.string());
    auto r = install_downloaded_model(paths_, path, expected_, "{}", state_);
    EXPECT_EQ(r.error(), "downloaded model is outside the fixed product workspace");
  }
  // No refused path was installed.
  EXPECT_FALSE(fs::exists(paths_.model_file));
}

TEST_F(ModelInstallTest, OriginRecordThatCannotBePlacedPutsTheDownloadBack) {
  const auto download = paths_.model_downloads_directory / "m.gguf";
  testing::write_file(download, model_bytes());
  {
    // The model's own move passes; the origin record's replacing move fails.
    platform::ScopedFileFault fault(
        {platform::FileOperation::Rename, EIO, paths_.model_directory / kModelOriginRecordName});
    // With the fault in place, the origin record's rename fails with EIO, and the error carries
    // the system's text for that code.
    auto r = install_downloaded_model(paths_, download, expected_, "{}", state_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Input/output error"), std::string::npos) << r.error();
  }
  // The download is back with its bytes, no model file remains, and the model folder is empty.
  EXPECT_EQ(testing::read_file(download), model_bytes());
  EXPECT_FALSE(fs::exists(paths_.model_file));
  EXPECT_TRUE(fs::is_empty(paths_.model_directory)) << "no temporary origin record left";
}

}  // namespace
}  // namespace tolmak::provisioning
