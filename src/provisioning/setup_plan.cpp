/*
 * Runs first-run setup: the embedded manifest is parsed and checked, the product folders are made,
 * the model is judged (installed, legacy or to download), the runtime is made ready, and a missing
 * model is downloaded and installed last. One SetupRuntimeState is shared with the caller's
 * thread. launch_first_run_setup claims its busy flag and run_first_run_setup releases it,
 * downloads poll its pause flag, and every step publishes progress into its locked status. Each
 * failure is a SetupFailure (code plus user message), which failed_status turns into a Failed
 * status.
 */
#include "provisioning/setup_plan.hpp"

#include <chrono>
#include <thread>

#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"
#include "provisioning/download.hpp"
#include "provisioning/download_task.hpp"
#include "provisioning/model_install.hpp"
#include "provisioning/runtime_install.hpp"
#include "provisioning/setup_progress.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {
namespace {

// 2 GiB (2^31 bytes), added on top of twice the bytes still to fetch.
constexpr std::uint64_t kSpaceMargin = 2'147'483'648ULL;
constexpr std::size_t kDownloadHashBuffer = 4u << 20;
constexpr std::string_view kLegacyLabel = "本机遗留模型（只读候选）";
constexpr std::string_view kReadyText = "模型与推理引擎已准备完成。";
constexpr std::string_view kLegacyReadyText = "已复用来源未知的本机遗留模型（只读），未复制或覆盖该文件。";
constexpr std::string_view kDiskText = "可用磁盘空间不足，无法安全下载和校验模型。";

// Shorthand so every failing step returns an error code and its message in one expression.
std::unexpected<SetupFailure> fail(SetupErrorCode code, std::string_view message) {
  return std::unexpected(SetupFailure{code, std::string(message)});
}

// Clamps instead of wrapping. For example, (UINT64_MAX - 1) + 5 gives UINT64_MAX, so a huge
// manifest size can only make the space check fail.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A pause maps to Busy, not to a failure code. The final return is reached only for a Kind value
// outside the enumeration.
SetupFailure map_download_error(const DownloadError& error) {
  using Kind = DownloadError::Kind;
  switch (error.kind) {
    case Kind::Manifest:
    case Kind::TaskRecord: return {SetupErrorCode::InvalidManifest, "下载清单或断点记录未通过安全校验。"};
    case Kind::UnsafePath:
    case Kind::DestinationExists: return {SetupErrorCode::DownloadIo, "下载目录状态不安全，未修改已有文件。"};
    case Kind::Network: return {SetupErrorCode::DownloadNetwork, "网络下载失败，已保留断点。"};
    case Kind::Io: return {SetupErrorCode::DownloadIo, "下载文件读写失败，已保留可用断点。"};
    case Kind::Range: return {SetupErrorCode::DownloadRange, "下载源未正确支持断点续传。"};
    case Kind::Size: return {SetupErrorCode::DownloadSize, "下载文件大小与固定清单不一致。"};
    case Kind::Hash: return {SetupErrorCode::DownloadHash, "下载文件 SHA-256 校验失败。"};
    case Kind::Paused: return {SetupErrorCode::Busy, "下载已暂停。"};
  }
  return {SetupErrorCode::Internal, "安装状态暂时不可用。"};
}

// Only these kinds are retried by fetch_setup_artifact. Size, hash, manifest, path and pause
// errors end the fetch at once.
bool retried_kind(DownloadError::Kind kind) {
  return kind == DownloadError::Kind::Network || kind == DownloadError::Kind::Io || kind == DownloadError::Kind::Range;
}

// Writes the paused state straight under the status lock. If the lock cannot be taken, nothing is
// published. Only resume is offered afterwards: pause and retry are switched off.
void publish_paused(SetupRuntimeState& state, const std::string& label) {
  auto guard = state.status.lock();
  if (!guard) return;
  SetupStatus& s = **guard;
  s.stage = SetupStage::Paused;
  s.artifact_label = label;
  s.bytes_per_second = 0;
  s.estimated_seconds_remaining.reset();
  s.error_code.reset();
  s.message = "下载已暂停，可继续断点下载。";
  s.can_pause = false;
  s.can_resume = true;
  s.can_retry = false;
}

// False also when the entry cannot be inspected.
bool is_regular(const std::filesystem::path& path) {
  auto entry = platform::inspect_entry(path);
  return entry && entry->kind == platform::EntryKind::Regular;
}

// Moves a final download that failed its check aside, within its own folder.
std::expected<void, SetupFailure> quarantine_download(const std::filesystem::path& directory,
                                                      const std::filesystem::path& final_path, const Clock& clock) {
  // Both paths are canonicalized so that a link or ".." cannot make a file elsewhere pass as being
  // in the download folder. The file must then be a regular file whose parent is exactly that
  // folder.
  auto canonical_dir = platform::canonical_path(directory);
  if (!canonical_dir) return fail(SetupErrorCode::DownloadIo, "无法安全解析产品下载目录。");
  auto canonical = platform::canonical_path(final_path);
  if (!canonical) return fail(SetupErrorCode::DownloadIo, "无法安全解析异常下载文件。");
  if (!is_regular(*canonical) || canonical->parent_path() != *canonical_dir) {
    return fail(SetupErrorCode::DownloadIo, "异常下载文件不在产品固定下载目录。");
  }
  if (canonical->filename().empty() || !text::is_valid_utf8(canonical->filename().native())) {
    return fail(SetupErrorCode::DownloadIo, "异常下载文件名无效。");
  }
  if (!quarantine_file(*canonical, clock)) return fail(SetupErrorCode::DownloadIo, "无法隔离校验失败的产品下载文件。");
  return {};
}

std::expected<void, SetupFailure> check_free_space(const ProvisioningConfig& config, const ProductPaths& paths,
                                                   const std::vector<ArtifactManifest>& to_fetch,
                                                   const std::filesystem::path& directory) {
  // With no free_space callback, or when it yields nothing, free space counts as unknown and is
  // treated as insufficient.
  const auto free = config.free_space ? config.free_space(paths.data_directory) : std::nullopt;
  if (!free || *free < free_space_needed(to_fetch, directory)) return fail(SetupErrorCode::InsufficientDisk, kDiskText);
  return {};
}

// A final download already present: kept (true) when complete and right,
// else moved aside so the fetch starts clean. Absent: false.
std::expected<bool, SetupFailure> settle_final_download(const ProvisioningConfig& config, SetupRuntimeState& state,
                                                        const ArtifactManifest& artifact,
                                                        const std::filesystem::path& directory, SetupStage stage,
                                                        const std::string& label) {
  // An entry that is absent or not a regular file is left untouched and reported as not kept. A
  // size mismatch skips hashing. A hash that cannot be read or that differs sends the file to
  // quarantine as well.
  const auto final_path = directory / artifact.file_name;
  auto final_status = platform::status_of(final_path);
  if (!final_status || !final_status->regular) return false;
  if (final_status->size == artifact.bytes) {
    auto digest = verify_completed_download(final_path, state, stage, label);
    if (digest && digests_equal_ignoring_case(*digest, artifact.sha256)) return true;
  }
  if (auto moved = quarantine_download(directory, final_path, *config.clock); !moved) {
    return std::unexpected(moved.error());
  }
  return false;
}

// The fetch of an artifact without a kept final file: three attempts for
// network, I/O and range faults; a pause publishes the paused status.
std::expected<std::filesystem::path, SetupFailure> fetch_setup_artifact(
    const ProvisioningConfig& config, SetupRuntimeState& state, const FixedAssetManifest& manifest,
    const ArtifactManifest& artifact, const std::filesystem::path& directory, SetupStage stage,
    const std::string& label) {
  // Both callbacks capture by reference and are handed only to download_artifact calls made inside
  // this function.
  const ProgressCallback on_progress = [&](const DownloadProgress& progress) {
    publish_download_progress(state, stage, label, progress);
  };
  const StopRequested pause_requested = [&state] { return state.pause_requested.load(std::memory_order_relaxed) != 0; };
  // attempt counts 0, 1 and 2, giving three tries at most, with waits of 250 ms and then 500 ms
  // between them.
  for (int attempt = 0;; ++attempt) {
    auto done = download_artifact(config, manifest, artifact.id, directory, pause_requested, on_progress);
    if (done) return done->path;
    // The paused status is published before Busy is returned. run_first_run_setup sees the Paused
    // stage and so does not overwrite it with a Failed status.
    if (done.error().kind == DownloadError::Kind::Paused) {
      publish_paused(state, label);
      return std::unexpected(map_download_error(done.error()));
    }
    if (!retried_kind(done.error().kind) || attempt >= 2) return std::unexpected(map_download_error(done.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(250 * (attempt + 1)));
  }
}

// Moves a managed model that failed its check aside in the model folder.
std::expected<void, SetupFailure> quarantine_managed_model(const ProductPaths& paths, const Clock& clock) {
  // The parent is compared literally with model_directory, without canonicalizing, so an
  // equivalent path spelled differently is refused.
  const auto parent = paths.model_file.parent_path();
  if (parent.empty()) return fail(SetupErrorCode::ModelMetadata, "受管模型目录无效。");
  if (parent != paths.model_directory) return fail(SetupErrorCode::ModelMetadata, "受管模型路径不安全。");
  if (paths.model_file.filename().empty() || !text::is_valid_utf8(paths.model_file.filename().native())) {
    return fail(SetupErrorCode::ModelMetadata, "受管模型名称无效。");
  }
  if (!quarantine_file(paths.model_file, clock)) {
    return fail(SetupErrorCode::ModelMetadata, "无法安全隔离损坏的受管模型。");
  }
  return {};
}

enum class ModelDecision { Installed, Legacy, Download };

// A managed model file takes precedence. If it fails verification, it is quarantined and Download
// is chosen without looking at the legacy candidate. The legacy candidate is verified in place
// only when there is no managed file. If it fails, it is left where it is and Download is chosen.
std::expected<ModelDecision, SetupFailure> decide_model(const ProvisioningConfig& config,
                                                        const OnlineAssetsManifest& manifest,
                                                        const ProductPaths& paths, SetupRuntimeState& state) {
  const auto& model = manifest.model;
  auto managed = platform::status_of(paths.model_file);
  if (managed && managed->regular) {
    publish_setup_status(state, stage_status(SetupStage::VerifyingModel, model.display_name, 0, model.artifact.bytes, 0,
                                             std::nullopt, false, "正在校验已安装模型…"));
    if (verify_installed_model(paths, managed_model_expectation(manifest), state)) return ModelDecision::Installed;
    if (auto moved = quarantine_managed_model(paths, *config.clock); !moved) return std::unexpected(moved.error());
    return ModelDecision::Download;
  }
  const auto& legacy = manifest.legacy_read_only_candidate;
  auto candidate = platform::status_of(legacy.path);
  if (!legacy.path.empty() && candidate && candidate->regular) {
    publish_setup_status(state, stage_status(SetupStage::VerifyingModel, std::string(kLegacyLabel), 0, legacy.bytes, 0,
                                             std::nullopt, false,
                                             "正在完整校验本机遗留模型；不会复制或覆盖该文件…"));
    if (verify_model_candidate(legacy.path, legacy_model_expectation(manifest), state)) return ModelDecision::Legacy;
  }
  return ModelDecision::Download;
}

std::expected<void, SetupFailure> install_runtime_step(const ProvisioningConfig& config,
                                                       const FixedAssetManifest& fixed,
                                                       const OnlineAssetsManifest& manifest,
                                                       const ProductPaths& paths, SetupRuntimeState& state) {
  // An error from the check is treated like a failed check: the runtime is installed again.
  auto installed = verify_installed_runtime(config, paths);
  if (installed && *installed) return {};
  const auto& runtime = manifest.runtime.artifacts;
  const auto& directory = paths.runtime_downloads_directory;
  // For example, the first of two archives is labelled "llama.cpp runtime 1/2".
  auto label_of = [&](std::size_t i) {
    return "llama.cpp runtime " + std::to_string(i + 1) + "/" + std::to_string(runtime.size());
  };
  // Archives already downloaded are checked first: only those kept spare the space check.
  std::vector<bool> kept;
  std::vector<ArtifactManifest> to_fetch;
  // kept stays index-aligned with runtime, so the second loop knows which archives to reuse and
  // which to fetch.
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    auto settled = settle_final_download(config, state, runtime[i], directory, SetupStage::DownloadingRuntime, label_of(i));
    if (!settled) return std::unexpected(settled.error());
    kept.push_back(*settled);
    if (!*settled) to_fetch.push_back(runtime[i]);
  }
  if (auto space = check_free_space(config, paths, to_fetch, directory); !space) return space;
  std::vector<std::filesystem::path> archives;
  // archives is filled in manifest order whether each archive was kept or fetched, which is the
  // order install_runtime receives them in.
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    if (kept[i]) {
      archives.push_back(directory / runtime[i].file_name);
      continue;
    }
    auto path = fetch_setup_artifact(config, state, fixed, runtime[i], directory, SetupStage::DownloadingRuntime,
                                     label_of(i));
    if (!path) return std::unexpected(path.error());
    archives.push_back(std::move(*path));
  }
  publish_setup_status(state, stage_status(SetupStage::InstallingRuntime, std::nullopt, 0, 0, 0, std::nullopt, false,
                                           "正在安全解压并验证 llama.cpp runtime…"));
  // Every install error is collapsed into one SetupFailure; the detailed kind only chooses the
  // code.
  if (auto done = install_runtime(config, paths, archives); !done) {
    return std::unexpected(runtime_install_failure(done.error()));
  }
  return {};
}

}  // namespace

// Returns twice the bytes still to download plus kSpaceMargin. For example, a 1000-byte artifact
// with a resumable 400-byte partial needs 600 bytes, doubled to 1200, plus 2 GiB.
std::uint64_t free_space_needed(const std::vector<ArtifactManifest>& artifacts, const std::filesystem::path& directory) {
  std::uint64_t to_fetch = 0;
  for (const auto& artifact : artifacts) {
    // Only a partial file the next attempt resumes from is held; one longer
    // than the artifact, or with an unusable record, is set aside and
    // fetched again from its first byte.
    std::uint64_t held = 0;
    if (auto partial = partial_file_path(directory, artifact)) {
      auto length = read_partial_file_length(*partial);
      if (length && *length > 0 && *length <= artifact.bytes && partial_file_resumable(directory, artifact)) {
        held = *length;
      }
    }
    // held never exceeds artifact.bytes, so the subtraction cannot wrap.
    to_fetch = saturating_add(to_fetch, artifact.bytes - held);
  }
  // Doubling is clamped: any to_fetch above UINT64_MAX / 2 becomes UINT64_MAX before the margin is
  // added.
  return saturating_add(to_fetch > UINT64_MAX / 2 ? UINT64_MAX : to_fetch * 2, kSpaceMargin);
}

// Hashes the whole file with a 4 MiB buffer, publishing a progress status after each step, and
// returns the hex digest. A read failure returns the platform's error text instead.
std::expected<std::string, std::string> verify_completed_download(const std::filesystem::path& path,
                                                                   SetupRuntimeState& state, SetupStage stage,
                                                                   const std::string& label) {
  auto digest = sha256_of_file(path, kDownloadHashBuffer, [&](std::uint64_t hashed, std::uint64_t total) {
    publish_setup_status(state, stage_status(stage, label, hashed, total, 0, std::nullopt, false,
                                             "正在校验已完成的下载…"));
  });
  if (!digest) return std::unexpected(platform::error_text(digest.error().code));
  return *digest;
}

std::expected<void, SetupFailure> run_setup_plan(const ProvisioningConfig& config, SetupRuntimeState& state) {
  // Any of the three manifest failures gives InvalidManifest, which failed_status marks as not
  // retryable.
  auto manifest = deserialize_online_assets_manifest(embedded_manifest_text(config));
  if (!manifest) return fail(SetupErrorCode::InvalidManifest, "内置资产清单无法解析。");
  const FixedAssetManifest fixed = list_manifest_artifacts(*manifest);
  if (!validate_assets_manifest(fixed)) return fail(SetupErrorCode::InvalidManifest, "内置资产清单未通过安全校验。");
  if (!check_manifest_identity(*manifest, config.manifest)) {
    return fail(SetupErrorCode::InvalidManifest, "内置资产身份与本版本不匹配。");
  }
  auto paths = resolve_product_paths(config.app_data_base);
  if (!paths) return fail(SetupErrorCode::LocalAppDataUnavailable, "无法访问当前用户的数据目录。");
  if (!create_product_directories(*paths)) return fail(SetupErrorCode::DownloadIo, "无法创建本地资产目录。");

  // The model is judged first, which may quarantine a bad managed model, and the runtime step runs
  // even when the model is already usable. Ready is therefore published only once both the model
  // and the runtime are in place.
  auto decision = decide_model(config, *manifest, *paths, state);
  if (!decision) return std::unexpected(decision.error());
  if (auto runtime = install_runtime_step(config, fixed, *manifest, *paths, state); !runtime) return runtime;

  if (*decision == ModelDecision::Installed) {
    publish_setup_status(state, ready_status(std::string(kReadyText)));
    return {};
  }
  if (*decision == ModelDecision::Legacy) {
    publish_setup_status(state, ready_status(std::string(kLegacyReadyText)));
    return {};
  }
  const auto& model = manifest->model;
  const auto& directory = paths->model_downloads_directory;
  // The model follows the same order as the runtime archives: settle an existing final file, check
  // space for what is left, then fetch.
  auto kept = settle_final_download(config, state, model.artifact, directory, SetupStage::DownloadingModel,
                                    model.display_name);
  if (!kept) return std::unexpected(kept.error());
  std::vector<ArtifactManifest> to_fetch;
  if (!*kept) to_fetch.push_back(model.artifact);
  if (auto space = check_free_space(config, *paths, to_fetch, directory); !space) return space;
  // Starts as the expected final path so that a kept download is installed from where it already
  // lies.
  std::expected<std::filesystem::path, SetupFailure> downloaded = directory / model.artifact.file_name;
  if (!*kept) {
    downloaded = fetch_setup_artifact(config, state, fixed, model.artifact, directory, SetupStage::DownloadingModel,
                                      model.display_name);
    if (!downloaded) return std::unexpected(downloaded.error());
  }
  publish_setup_status(state, stage_status(SetupStage::VerifyingModel, model.display_name, 0, model.artifact.bytes, 0,
                                           std::nullopt, false, "正在校验模型 SHA-256 和 GGUF 元数据…"));
  const std::string origin = serialize_model_origin_record(model_origin_record(*manifest));
  if (!install_downloaded_model(*paths, *downloaded, managed_model_expectation(*manifest), origin, state)) {
    return fail(SetupErrorCode::ModelMetadata, "模型未能安全安装，原下载文件保持不变。");
  }
  publish_setup_status(state, ready_status(std::string(kReadyText)));
  return {};
}

// UnsafeArchive is the default and is kept for kinds about the archives' contents or identity.
// Kinds arising from the system, the ZIP reader's I/O or checks of the unpacked server become
// RuntimeInstall. The message is the same for all of them.
SetupFailure runtime_install_failure(const RuntimeInstallError& error) {
  using Kind = RuntimeInstallError::Kind;
  SetupErrorCode code = SetupErrorCode::UnsafeArchive;
  switch (error.kind) {
    case Kind::NoDestinationParent:
    case Kind::ArchiveReadFailed:
    case Kind::ServerDigest:
    case Kind::Probe:
    case Kind::Capabilities:
    case Kind::Io: code = SetupErrorCode::RuntimeInstall; break;
    case Kind::ArchiveCount:
    case Kind::ArchiveOutsideWorkspace:
    case Kind::ArchiveSize:
    case Kind::ArchiveDigest:
    case Kind::ArchiveNotAbsoluteFile:
    case Kind::ArchiveMalformed:
    case Kind::TooManyEntries:
    case Kind::SymbolicLink:
    case Kind::UnsafePath:
    case Kind::ExtractedSizeOverflow:
    case Kind::ExtractionLimit:
    case Kind::EntryNotCreated:
    case Kind::EntryLongerThanDeclared:
    case Kind::ServerMissing: break;
  }
  return {code, "llama.cpp runtime 未能安全安装。"};
}

// Retry is offered for every code except InvalidManifest, since the embedded manifest cannot
// change between attempts.
SetupStatus failed_status(const SetupFailure& failure) {
  SetupStatus s;
  s.stage = SetupStage::Failed;
  s.error_code = failure.code;
  s.message = failure.message;
  s.can_retry = failure.code != SetupErrorCode::InvalidManifest;
  return s;
}

void run_first_run_setup(const ProvisioningConfig& config, SetupRuntimeState& state) {
  // The busy flag is released on every way out, also when the plan throws.
  struct ReleaseBusy {
    SetupRuntimeState& state;
    ~ReleaseBusy() { state.busy.store(0); }
  } release{state};
  try {
    auto done = run_setup_plan(config, state);
    // A paused plan already published its own status, so only other failures are turned into
    // Failed.
    if (!done && setup_status(state).stage != SetupStage::Paused) publish_setup_status(state, failed_status(done.error()));
  } catch (...) {
    // An exception from anywhere in the plan is reported as Internal, with the same message
    // map_download_error uses for an unknown kind.
    publish_setup_status(state, failed_status({SetupErrorCode::Internal, "安装状态暂时不可用。"}));
  }
}

SetupStatus launch_first_run_setup(std::shared_ptr<const ProvisioningConfig> config,
                                   std::shared_ptr<SetupRuntimeState> state) {
  // Only the caller that moves busy from 0 to 1 starts a run. A concurrent caller gets the current
  // status and starts nothing.
  std::uint8_t idle = 0;
  if (!state->busy.compare_exchange_strong(idle, 1)) return setup_status(*state);
  // A pause left over from an earlier run is cleared so the new run does not stop at once.
  state->pause_requested.store(0);
  publish_setup_status(*state, stage_status(SetupStage::Checking, std::nullopt, 0, 0, 0, std::nullopt, false,
                                            "正在检查本地资产和可用空间…"));
  // The thread holds its own copies of both shared pointers, so config and state outlive this
  // call.
  const bool started = platform::spawn_detached({"tolmak-first-run-setup", "tlk-setup"}, [config, state] {
    run_first_run_setup(*config, *state);
  });
  // run_first_run_setup never runs when the spawn fails, so busy is released here instead.
  if (!started) {
    state->busy.store(0);
    publish_setup_status(*state, failed_status({SetupErrorCode::Internal, "无法启动模型准备任务。"}));
  }
  return setup_status(*state);
}

std::expected<SetupStatus, std::string> setup_start(std::shared_ptr<const ProvisioningConfig> config,
                                                    std::shared_ptr<SetupRuntimeState> state,
                                                    const MachineCompatibilityState& compatibility) {
  // An incompatible machine is refused before busy or any status is touched.
  if (compatibility.incompatible) return std::unexpected(std::string(kIncompatibleMachineText));
  return launch_first_run_setup(std::move(config), std::move(state));
}

}  // namespace tolmak::provisioning
