/*
 * Builds the status records a setup run publishes and hands them to the shared state: stage_status
 * fills every working field, the ready and download helpers call it with fixed values, and hashing
 * progress edits the already published status in place.
 */
#include "provisioning/setup_progress.hpp"

namespace tolmak::provisioning {

SetupStatus stage_status(SetupStage stage, std::optional<std::string> label, std::uint64_t completed,
                         std::uint64_t total, double bytes_per_second,
                         std::optional<std::uint64_t> seconds_remaining, bool can_pause, std::string message) {
  SetupStatus s;
  s.stage = stage;
  s.artifact_label = std::move(label);
  s.completed_bytes = completed;
  s.total_bytes = total;
  s.bytes_per_second = bytes_per_second;
  s.estimated_seconds_remaining = seconds_remaining;
  s.message = std::move(message);
  s.can_pause = can_pause;
  return s;
}

SetupStatus ready_status(std::string message) {
  return stage_status(SetupStage::Ready, std::nullopt, 0, 0, 0, std::nullopt, false, std::move(message));
}

void publish_download_progress(SetupRuntimeState& state, SetupStage stage, const std::string& label,
                               const DownloadProgress& progress) {
  // The download's own counts, rate and estimate go out unchanged, with can_pause true so a pause
  // request can be sent while bytes arrive.
  publish_setup_status(state, stage_status(stage, label, progress.completed_bytes, progress.total_bytes,
                                           progress.bytes_per_second, progress.estimated_seconds_remaining, true,
                                           "正在下载并保存到安全临时文件…"));
}

void publish_verification_progress(SetupRuntimeState& state, std::uint64_t hashed, std::uint64_t total) {
  auto guard = state.status.lock();
  if (!guard) return;
  (*guard)->completed_bytes = hashed;
  (*guard)->total_bytes = total;
}

}  // namespace tolmak::provisioning
