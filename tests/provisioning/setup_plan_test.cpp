/*
 * Tests the first-run setup flow. It covers how setup status is published and serialized to JSON,
 * which failures allow a retry, and that many concurrent starts collapse into one background run.
 * It also checks how runtime-install errors map to setup error codes, and how the free-space
 * requirement counts only the bytes still to fetch. The SetupRunTest fixture swaps the free-space
 * probe for one that blocks on a shared HeldRun until released, so a test can observe a run
 * mid-flight. TearDown releases that hold and waits for the busy counter to reach zero, so no
 * background run outlives the test.
 */
#include "provisioning/setup_plan.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/support/fixed_data_base.hpp"
#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"
#include "provisioning/download_task.hpp"
#include "provisioning/product_paths.hpp"
#include "provisioning/setup_progress.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

using namespace std::chrono_literals;

// Comparing whole serialized strings checks every field at once, including nulls, number
// formatting and key order.
std::string json_of(const SetupStatus& s) { return serialize_setup_status(s); }

// Polls up to 400 times at 10 ms, so about four seconds, before asserting. A failed ASSERT here
// returns only from this helper, not from the calling test.
void wait_until_idle(SetupRuntimeState& state) {
  for (int i = 0; i < 400 && state.busy.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.busy.load(), 0);
}

TEST(SetupStatusTest, ProgressStatuses) {
  SetupRuntimeState state;
  // resumed_from_bytes has no key in the JSON below. The other counts pass straight through, and a
  // download stage reports canPause true.
  DownloadProgress report{.artifact_id = "x", .completed_bytes = 600, .total_bytes = 1000, .bytes_per_second = 1.5,
                          .estimated_seconds_remaining = 267, .resumed_from_bytes = 200};
  publish_download_progress(state, SetupStage::DownloadingModel, "M", report);
  EXPECT_EQ(json_of(setup_status(state)),
            "{\"stage\":\"downloadingModel\",\"artifactLabel\":\"M\",\"completedBytes\":600,\"totalBytes\":1000,"
            "\"bytesPerSecond\":1.5,\"estimatedSecondsRemaining\":267,\"errorCode\":null,"
            "\"message\":\"正在下载并保存到安全临时文件…\",\"canPause\":true,\"canResume\":false,\"canRetry\":false}");

  // Hashing moves the two counts only.
  publish_setup_status(state, stage_status(SetupStage::VerifyingModel, "M", 0, 9, 0, std::nullopt, false, "正在校验已安装模型…"));
  // Verification progress replaces only the two counts (4 of 9). Stage, label and message stay as
  // published on the line above, the rate stays 0.0 and the estimate stays null.
  publish_verification_progress(state, 4, 9);
  EXPECT_EQ(json_of(setup_status(state)),
            "{\"stage\":\"verifyingModel\",\"artifactLabel\":\"M\",\"completedBytes\":4,\"totalBytes\":9,"
            "\"bytesPerSecond\":0.0,\"estimatedSecondsRemaining\":null,\"errorCode\":null,"
            "\"message\":\"正在校验已安装模型…\",\"canPause\":false,\"canResume\":false,\"canRetry\":false}");

  // A pause outside a download changes nothing and asks for nothing.
  const std::string before = json_of(setup_status(state));
  // Outside a download, setup_pause returns the current status unchanged and leaves
  // pause_requested at 0.
  EXPECT_EQ(json_of(setup_pause(state)), before);
  EXPECT_EQ(state.pause_requested.load(), 0);

  // A ready status carries no label, zero counts and all three flags false; only the message
  // varies.
  EXPECT_EQ(json_of(ready_status("完成")),
            "{\"stage\":\"ready\",\"artifactLabel\":null,\"completedBytes\":0,\"totalBytes\":0,\"bytesPerSecond\":0.0,"
            "\"estimatedSecondsRemaining\":null,\"errorCode\":null,\"message\":\"完成\",\"canPause\":false,"
            "\"canResume\":false,\"canRetry\":false}");
}

// Twelve codes are checked, and InvalidManifest is the only one expected with canRetry false.
// Every failed status also has zero counts and a null label.
TEST(SetupStatusTest, EveryFailureOffersRetryButTheManifest) {
  for (auto code : {SetupErrorCode::InvalidManifest, SetupErrorCode::LocalAppDataUnavailable,
                    SetupErrorCode::InsufficientDisk, SetupErrorCode::DownloadNetwork, SetupErrorCode::DownloadRange,
                    SetupErrorCode::DownloadSize, SetupErrorCode::DownloadHash, SetupErrorCode::DownloadIo,
                    SetupErrorCode::UnsafeArchive, SetupErrorCode::RuntimeInstall, SetupErrorCode::ModelMetadata,
                    SetupErrorCode::Internal}) {
    SCOPED_TRACE(std::string(to_string(code)));
    // Worked case: DownloadHash gives true and ends the expected JSON with "canRetry":true};
    // InvalidManifest ends it with false.
    const bool retry = code != SetupErrorCode::InvalidManifest;
    EXPECT_EQ(json_of(failed_status({code, "文"})),
              "{\"stage\":\"failed\",\"artifactLabel\":null,\"completedBytes\":0,\"totalBytes\":0,\"bytesPerSecond\":0.0,"
              "\"estimatedSecondsRemaining\":null,\"errorCode\":\"" + std::string(to_string(code)) +
                  "\",\"message\":\"文\",\"canPause\":false,\"canResume\":false,\"canRetry\":" +
                  (retry ? "true" : "false") + "}");
  }
}

// A configuration whose run stops inside the free-space probe until released.
struct HeldRun {
  // Guards released; the probe waits on released_cv under this mutex.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // Counts entries into the probe. It is atomic because the probe runs on the setup thread while
  // the test thread reads it.
  std::atomic<int> probes{0};

  // Sets the flag under the lock before notifying, so a probe that checks the predicate cannot
  // miss the release. notify_all wakes every waiting probe.
  void release() {
    std::lock_guard l(mutex);
    released = true;
    released_cv.notify_all();
  }
};

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::release_like_config();
    config.app_data_base = platform::testing::fixed_data_base(dir_.path());
    set_legacy_root(config, (dir_.path() / "no-legacy").string());
    // Capturing the shared_ptr by value keeps the HeldRun alive for as long as any copy of the
    // configuration is held by a run. Once released, the probe reports 0 bytes free, so a run
    // always ends in InsufficientDisk.
    config.free_space = [held = held_](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      held->probes.fetch_add(1);
      std::unique_lock l(held->mutex);
      held->released_cv.wait(l, [&] { return held->released; });
      return 0;
    };
    // The configuration and state are shared pointers so a background run can hold them beyond the
    // call that launched it.
    config_ = std::make_shared<const ProvisioningConfig>(std::move(config));
  }
  void TearDown() override {
    // The release must come first: a run still blocked in the probe keeps busy above zero, and
    // wait_until_idle would time out.
    held_->release();
    wait_until_idle(*state_);
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<HeldRun> held_ = std::make_shared<HeldRun>();
  std::shared_ptr<const ProvisioningConfig> config_;
  std::shared_ptr<SetupRuntimeState> state_ = std::make_shared<SetupRuntimeState>();
};

TEST_F(SetupRunTest, ManyStartsMakeOneRun) {
  std::vector<std::thread> threads;
  // Thirty-two threads start at once. The single probe entry checked below shows that only one run
  // went ahead and the other starts were ignored.
  for (int i = 0; i < 32; ++i) threads.emplace_back([&] { launch_first_run_setup(config_, state_); });
  for (auto& t : threads) t.join();
  // Waits up to about four seconds for the run to reach the probe.
  for (int i = 0; i < 400 && held_->probes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held_->probes.load(), 1);
  EXPECT_EQ(setup_status(*state_).stage, SetupStage::Checking);
  // Pausing during Checking returns the status unchanged (its message is the checking text) and
  // requests nothing.
  EXPECT_EQ(setup_pause(*state_).message, "正在检查本地资产和可用空间…");
  EXPECT_EQ(state_->pause_requested.load(), 0);

  // The probe now returns 0 free bytes, so the run fails with InsufficientDisk, a retryable error.
  held_->release();
  wait_until_idle(*state_);
  const auto status = setup_status(*state_);
  EXPECT_EQ(status.error_code, SetupErrorCode::InsufficientDisk);
  EXPECT_EQ(status.message, "可用磁盘空间不足，无法安全下载和校验模型。");
  EXPECT_TRUE(status.can_retry);
  EXPECT_EQ(held_->probes.load(), 1);

  // The next start is a new run.
  launch_first_run_setup(config_, state_);
  wait_until_idle(*state_);
  EXPECT_EQ(held_->probes.load(), 2);
}

TEST_F(SetupRunTest, BrokenStatusLockStillEndsTheRun) {
  launch_first_run_setup(config_, state_);
  for (int i = 0; i < 400 && held_->probes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Marks the status lock broken while the run is still held in the probe.
  state_->status.lock()->mark_broken();
  // From now on every read answers with the fixed unreadable status, whatever the run publishes.
  EXPECT_EQ(json_of(setup_status(*state_)), json_of(unreadable_setup_status()));
  EXPECT_EQ(unreadable_setup_status().message, "安装状态暂时不可用。");
  held_->release();
  // The run still finishes and brings busy back to zero despite the broken lock, and its final
  // failure does not replace the unreadable status.
  wait_until_idle(*state_);
  EXPECT_EQ(setup_status(*state_).message, "安装状态暂时不可用。");
}

TEST_F(SetupRunTest, IncompatibleMachineIsRefusedUntouched) {
  // A refused start returns the error text without launching anything: the stage stays Idle and
  // busy stays 0.
  auto refused = setup_start(config_, state_, MachineCompatibilityState{true});
  EXPECT_EQ(refused.error(), "您的电脑无法运行该软件");
  EXPECT_EQ(setup_status(*state_).stage, SetupStage::Idle);
  EXPECT_EQ(state_->busy.load(), 0);
}

// The archives at fault is unsafeArchive, the system or the unpacked server
// runtimeInstall, whatever the ZIP reader's wording; the text is one.
TEST(SetupPlanTest, RuntimeInstallFailuresByKind) {
  using Kind = RuntimeInstallError::Kind;
  // The error kind alone decides the code, not the errno or ZIP code. ENOSPC appears under
  // EntryNotCreated (UnsafeArchive) and under Io (RuntimeInstall), and every case yields the same
  // message text.
  const std::vector<std::pair<RuntimeInstallError, SetupErrorCode>> cases = {
      {{.kind = Kind::UnsafePath}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::ArchiveCount}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::ArchiveDigest}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::EntryNotCreated, .error_code = ENOSPC}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::ArchiveMalformed, .zip_code = ZIP_ER_NOZIP}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::ArchiveMalformed, .zip_code = ZIP_ER_CRC}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::ServerMissing}, SetupErrorCode::UnsafeArchive},
      {{.kind = Kind::ArchiveReadFailed, .error_code = EIO, .zip_code = ZIP_ER_READ}, SetupErrorCode::RuntimeInstall},
      {{.kind = Kind::Io, .error_code = ENOSPC}, SetupErrorCode::RuntimeInstall},
      {{.kind = Kind::NoDestinationParent}, SetupErrorCode::RuntimeInstall},
      {{.kind = Kind::ServerDigest}, SetupErrorCode::RuntimeInstall},
      {{.kind = Kind::Probe, .argument = "--version"}, SetupErrorCode::RuntimeInstall},
      {{.kind = Kind::Capabilities}, SetupErrorCode::RuntimeInstall},
  };
  for (const auto& [error, code] : cases) {
    // describe() labels each case, so a failing row can be told apart.
    SCOPED_TRACE(describe(error));
    EXPECT_EQ(runtime_install_failure(error), (SetupFailure{code, "llama.cpp runtime 未能安全安装。"}));
  }
}

TEST(SetupPlanTest, FreeSpaceCountsOnlyWhatIsLeftToFetch) {
  platform::testing::TempDir dir;
  auto config = testing::release_like_config();
  auto artifacts = config.manifest.runtime.artifacts;
  artifacts[0].bytes = 1000;
  artifacts[1].bytes = 500;
  // 2'147'483'648 is 2^31 bytes, added once to every requirement below.
  const std::uint64_t margin = 2'147'483'648ULL;
  const auto partial = *partial_file_path(dir.path(), artifacts[1]);
  const auto record = dir.path() / ".tolmak-local-gateway-download-tasks" / ("task-" + artifacts[1].sha256 + ".json");
  // Nothing is on disk yet, so both artifacts count in full: 2 × (1000 + 500) + margin.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), 2 * 1500 + margin);
  // A partial file counts its bytes: adopted without a record, or resumed with a matching one.
  testing::write_file(partial, std::string(200, 'b'));
  // A 200-byte partial of the second artifact with no record is adopted, leaving 1000 + 300 = 1300
  // to fetch.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), 2 * 1300 + margin);
  testing::write_file(partial, std::string(500, 'b'));
  // A partial holding all 500 bytes leaves only the first artifact, 1000.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), 2 * 1000 + margin);
  DownloadTaskMetadata matching{.artifact_id = artifacts[1].id, .artifact_version = artifacts[1].version,
                                .artifact_sha256 = artifacts[1].sha256, .artifact_bytes = 500,
                                .file_name = artifacts[1].file_name, .partial_file_name = partial.filename().string()};
  testing::write_file(record, serialize_download_task(matching));
  // A record whose id, version, digest, size and file names match lets the partial resume, so the
  // count stays at 1000.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), 2 * 1000 + margin);
  // Set aside and fetched from the first byte: a partial with an unusable
  // record, or longer than the artifact.
  testing::write_file(record, "{");
  // An unparsable record makes the partial count as nothing, so the full 1500 is needed again.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), 2 * 1500 + margin);
  std::filesystem::remove(record);
  testing::write_file(partial, std::string(501, 'b'));
  // A 501-byte partial is longer than the 500-byte artifact, so it is also ignored.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), 2 * 1500 + margin);
  artifacts[0].bytes = UINT64_MAX;
  // With one size at UINT64_MAX, the result is pinned at UINT64_MAX instead of wrapping around.
  EXPECT_EQ(free_space_needed(artifacts, dir.path()), UINT64_MAX);
}

// The runtime's space check at its edge, with files a run will not keep: a
// final archive of the right size whose digest is wrong, and a partial file
// whose task record is unusable, count in full. Enough space leads on to the
// download (which fails here, no server answering).
TEST(SetupPlanTest, FreeSpaceEdgeCountsOnlyWhatTheRunKeeps) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);
  auto config = testing::release_like_config();
  set_legacy_root(config, (dir.path() / "no-legacy").string());
  config.app_data_base = platform::testing::fixed_data_base(dir.path());
  // Real digests of the planted bytes let a correct file count as kept. A file of the right size
  // whose digest differs is not kept.
  auto sha_of = [](const std::string& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
  };
  const std::string first(1000, 'a');
  const std::string second(500, 'b');
  auto& runtime = config.manifest.runtime.artifacts;
  runtime[0].bytes = first.size();
  runtime[0].sha256 = sha_of(first);
  runtime[1].bytes = second.size();
  runtime[1].sha256 = sha_of(second);
  for (auto& a : runtime) a.download_url = "https://127.0.0.1:9/" + a.file_name;
  const auto paths = *resolve_product_paths(config.app_data_base);
  const auto downloads = paths.runtime_downloads_directory;
  const auto record = downloads / ".tolmak-local-gateway-download-tasks" / ("task-" + runtime[0].sha256 + ".json");
  const std::uint64_t margin = 2'147'483'648ULL;
  // The second archive is planted complete and correct, so only the first counts: 2 × 1000 +
  // margin.
  const std::uint64_t need = 2 * first.size() + margin;

  struct Case {
    const char* name;
    std::function<void()> plant;
    std::uint64_t free;
    SetupErrorCode expected;
  };
  // Cases come in pairs at need - 1 and at exactly need. Insufficient disk below need and the
  // download attempt at need show that exactly enough space passes.
  const std::vector<Case> cases = {
      {"final of the right size, wrong digest", [&] { testing::write_file(downloads / runtime[0].file_name, std::string(1000, 'x')); },
       need - 1, SetupErrorCode::InsufficientDisk},
      {"final of the right size, wrong digest, exactly enough",
       [&] { testing::write_file(downloads / runtime[0].file_name, std::string(1000, 'x')); }, need,
       SetupErrorCode::DownloadNetwork},
      {"partial with an unusable record",
       [&] {
         testing::write_file(*partial_file_path(downloads, runtime[0]), first.substr(0, 900));
         testing::write_file(record, "{");
       },
       need - 1, SetupErrorCode::InsufficientDisk},
      {"partial with an unusable record, exactly enough",
       [&] {
         testing::write_file(*partial_file_path(downloads, runtime[0]), first.substr(0, 900));
         testing::write_file(record, "{");
       },
       need, SetupErrorCode::DownloadNetwork},
      {"partial adopted without a record", [&] { testing::write_file(*partial_file_path(downloads, runtime[0]), first.substr(0, 900)); },
       2 * 100 + margin, SetupErrorCode::DownloadNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the data directory keeps files planted by one case out of the next.
    std::filesystem::remove_all(paths.data_directory);
    // The second archive is complete and right: kept, it needs no space.
    testing::write_file(downloads / runtime[1].file_name, second);
    c.plant();
    config.free_space = [free = c.free](const std::filesystem::path&) -> std::optional<std::uint64_t> { return free; };
    SetupRuntimeState state;
    // run_setup_plan runs on this thread, so its result is ready when it returns and no waiting is
    // needed.
    auto run = run_setup_plan(config, state);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().code, c.expected) << run.error().message;
    // Every case, failing or not, must leave the complete second archive's bytes unchanged.
    EXPECT_EQ(testing::read_file(downloads / runtime[1].file_name), second);
  }
}

}  // namespace
}  // namespace tolmak::provisioning
