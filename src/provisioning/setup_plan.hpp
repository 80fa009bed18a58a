// One first-run setup run: from the embedded manifest to an installed runtime
// and one verified model, every step published as a status. Also the setup's
// side of a download (reuse of a complete file, quarantine of a bad one,
// retries, user texts) and the start of the run's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/machine_compatibility.hpp"
#include "provisioning/asset_manifest.hpp"
#include "provisioning/product_paths.hpp"
#include "provisioning/provisioning_config.hpp"
#include "provisioning/runtime_install_error.hpp"
#include "provisioning/setup_state.hpp"
#include "provisioning/setup_status.hpp"

namespace tolmak::provisioning {

// Why a run ended without `ready`: a fixed user text and its code.
struct SetupFailure {
  SetupErrorCode code = SetupErrorCode::Internal;
  std::string message;

  bool operator==(const SetupFailure&) const = default;
};

std::expected<void, SetupFailure> run_setup_plan(const ProvisioningConfig& config, SetupRuntimeState& state);

// The digest of a file already under its final name; a status per 4 MiB hashed.
std::expected<std::string, std::string> verify_completed_download(const std::filesystem::path& path,
                                                                   SetupRuntimeState& state, SetupStage stage,
                                                                   const std::string& label);

// Free bytes needed before fetching `artifacts` into `directory` (those
// without a kept final file): twice what is still to fetch plus 2 GiB,
// saturating. Only the bytes of a partial file the next attempt resumes from
// count as held.
std::uint64_t free_space_needed(const std::vector<ArtifactManifest>& artifacts, const std::filesystem::path& directory);

// A failed runtime installation as the run's failure: the archives at fault
// (their place, count, size, digest or content) is unsafeArchive; the system,
// the unpacked server or its runs at fault is runtimeInstall.
SetupFailure runtime_install_failure(const RuntimeInstallError& error);

// The failure's status: stage failed, retry offered unless the manifest is at fault.
SetupStatus failed_status(const SetupFailure& failure);

// The setup thread's body: the plan, its failure published (a paused status
// stays), the busy flag cleared on every way out.
void run_first_run_setup(const ProvisioningConfig& config, SetupRuntimeState& state);

// Starts a run on its own thread unless one is busy; the status after the start.
SetupStatus launch_first_run_setup(std::shared_ptr<const ProvisioningConfig> config,
                                   std::shared_ptr<SetupRuntimeState> state);

// The start, resume and retry commands: refused on an incompatible machine.
std::expected<SetupStatus, std::string> setup_start(std::shared_ptr<const ProvisioningConfig> config,
                                                    std::shared_ptr<SetupRuntimeState> state,
                                                    const MachineCompatibilityState& compatibility);

}  // namespace tolmak::provisioning
