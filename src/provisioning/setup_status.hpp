// The first-run setup status record, as every setup command answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tolmak::provisioning {

enum class SetupStage {
  Idle, Checking, DownloadingRuntime, InstallingRuntime, DownloadingModel,
  VerifyingModel, InstallingModel, Ready, Paused, Failed,
};

enum class SetupErrorCode {
  InvalidManifest, LocalAppDataUnavailable, InsufficientDisk, DownloadNetwork, DownloadRange,
  DownloadSize, DownloadHash, DownloadIo, UnsafeArchive, RuntimeInstall, ModelMetadata,
  LegacyMismatch, Busy, Internal,
};

std::string_view to_string(SetupStage stage);
std::string_view to_string(SetupErrorCode code);

struct SetupStatus {
  SetupStage stage = SetupStage::Idle;
  std::optional<std::string> artifact_label;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  double bytes_per_second = 0;
  std::optional<std::uint64_t> estimated_seconds_remaining;
  std::optional<SetupErrorCode> error_code;
  std::string message;
  bool can_pause = false;
  bool can_resume = false;
  bool can_retry = false;
};

SetupStatus initial_setup_status();
// The status answered when the lock was left broken.
SetupStatus unreadable_setup_status();

// Eleven keys in declared order, compact.
json::Ordered to_json(const SetupStatus& status);
std::string serialize_setup_status(const SetupStatus& status);

}  // namespace tolmak::provisioning
