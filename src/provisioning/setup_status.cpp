/*
 * Turns the status record into the text callers receive: stage and error names as fixed camel-case
 * strings, the starting and broken-lock statuses, and an ordered JSON object dumped compactly.
 */
#include "provisioning/setup_status.hpp"

#include <cmath>

namespace tolmak::provisioning {

std::string_view to_string(SetupStage stage) {
  switch (stage) {
    case SetupStage::Idle: return "idle";
    case SetupStage::Checking: return "checking";
    case SetupStage::DownloadingRuntime: return "downloadingRuntime";
    case SetupStage::InstallingRuntime: return "installingRuntime";
    case SetupStage::DownloadingModel: return "downloadingModel";
    case SetupStage::VerifyingModel: return "verifyingModel";
    case SetupStage::InstallingModel: return "installingModel";
    case SetupStage::Ready: return "ready";
    case SetupStage::Paused: return "paused";
    case SetupStage::Failed: return "failed";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer,
  // which then reads as failed rather than as an unknown stage.
  return "failed";
}

std::string_view to_string(SetupErrorCode code) {
  switch (code) {
    case SetupErrorCode::InvalidManifest: return "invalidManifest";
    case SetupErrorCode::LocalAppDataUnavailable: return "localAppDataUnavailable";
    case SetupErrorCode::InsufficientDisk: return "insufficientDisk";
    case SetupErrorCode::DownloadNetwork: return "downloadNetwork";
    case SetupErrorCode::DownloadRange: return "downloadRange";
    case SetupErrorCode::DownloadSize: return "downloadSize";
    case SetupErrorCode::DownloadHash: return "downloadHash";
    case SetupErrorCode::DownloadIo: return "downloadIo";
    case SetupErrorCode::UnsafeArchive: return "unsafeArchive";
    case SetupErrorCode::RuntimeInstall: return "runtimeInstall";
    case SetupErrorCode::ModelMetadata: return "modelMetadata";
    case SetupErrorCode::LegacyMismatch: return "legacyMismatch";
    case SetupErrorCode::Busy: return "busy";
    case SetupErrorCode::Internal: return "internal";
  }
  // The same fallback for an error code outside the enumerators.
  return "internal";
}

// Stage idle with every count zero and all flags false, so nothing can be paused, resumed or
// retried before a run starts.
SetupStatus initial_setup_status() {
  SetupStatus s;
  s.message = "等待准备本地模型";
  return s;
}

SetupStatus unreadable_setup_status() {
  SetupStatus s;
  s.stage = SetupStage::Failed;
  s.error_code = SetupErrorCode::Internal;
  s.message = "安装状态暂时不可用。";
  // With can_retry true the start command stays offered even though the real status could not be
  // read.
  s.can_retry = true;
  return s;
}

json::Ordered to_json(const SetupStatus& s) {
  json::Ordered o = json::Ordered::object();
  o["stage"] = std::string(to_string(s.stage));
  o["artifactLabel"] = json::value_or_null(s.artifact_label);
  o["completedBytes"] = s.completed_bytes;
  o["totalBytes"] = s.total_bytes;
  // JSON has no number for NaN or infinity, so a rate that is not finite is written as null
  // instead of producing invalid text.
  o["bytesPerSecond"] = std::isfinite(s.bytes_per_second) ? json::Ordered(s.bytes_per_second) : json::Ordered(nullptr);
  o["estimatedSecondsRemaining"] = json::value_or_null(s.estimated_seconds_remaining);
  // An absent error code becomes null, a present one its name, for example DownloadHash as
  // downloadHash.
  o["errorCode"] = s.error_code ? json::Ordered(std::string(to_string(*s.error_code))) : json::Ordered(nullptr);
  o["message"] = s.message;
  o["canPause"] = s.can_pause;
  o["canResume"] = s.can_resume;
  o["canRetry"] = s.can_retry;
  return o;
}

std::string serialize_setup_status(const SetupStatus& status) { return json::dump_compact(to_json(status)); }

}  // namespace tolmak::provisioning
