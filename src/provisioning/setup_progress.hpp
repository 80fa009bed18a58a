// The statuses a setup run publishes while it works: a plain stage, the
// finished status, download progress and hashing progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "provisioning/download.hpp"
#include "provisioning/setup_state.hpp"
#include "provisioning/setup_status.hpp"

namespace tolmak::provisioning {

// A working status: no error code, canResume and canRetry false.
SetupStatus stage_status(SetupStage stage, std::optional<std::string> label, std::uint64_t completed,
                         std::uint64_t total, double bytes_per_second,
                         std::optional<std::uint64_t> seconds_remaining, bool can_pause, std::string message);

// Stage ready with `message`, everything else empty.
SetupStatus ready_status(std::string message);

// One report of a running download, pausable.
void publish_download_progress(SetupRuntimeState& state, SetupStage stage, const std::string& label,
                               const DownloadProgress& progress);

// Sets only the two byte counts (a hash in progress); dropped when the lock is broken.
void publish_verification_progress(SetupRuntimeState& state, std::uint64_t hashed, std::uint64_t total);

}  // namespace tolmak::provisioning
