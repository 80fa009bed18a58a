// One launch attempt of the product's own llama-server: the plan re-checked,
// no server of ours still running, the launch lock held, the port free, every
// option confirmed, then the server started in its own process group with its
// output drained into the diagnostic log, bound to this process by a job that
// kills the group when closed, recorded on disk and audited. Runs on the
// watchdog thread only, which outlives every server it starts.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "platform/supervised_process.hpp"
#include "supervision/capability_probe.hpp"
#include "supervision/launch_plan.hpp"
#include "supervision/managed_record.hpp"
#include "supervision/managed_runtime_error.hpp"

namespace tolmak::supervision {

inline constexpr std::string_view kAuditStaleLockTakenOver = "stale launch lock taken over";

// A started llama-server. Dropping it releases our handle only.
class SpawnedServer final : public RuntimeChild {
 public:
  explicit SpawnedServer(platform::SupervisedChild child) : child_(std::move(child)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(child_.pid()); }
  std::expected<std::optional<int>, int> poll_exit() override { return child_.poll_exit(); }
  // Kills its process group and reaps it; failures are ignored.
  void kill_and_wait() { child_.kill_and_wait(); }
  const platform::SupervisedChild& process() const { return child_; }

 private:
  platform::SupervisedChild child_;
};

// The job of one server: closing it ends every process of the server's group.
class KillOnCloseJob final : public RuntimeJob {
 public:
  explicit KillOnCloseJob(platform::ProcessGroupJob job) : job_(std::move(job)) {}

 private:
  platform::ProcessGroupJob job_;
};

// Starts the plan's executable with its argument vector, standard input on
// nothing, and both output streams drained by "tolmak-runtime-diagnostic-drain"
// threads into `log_path` (or nowhere). SpawnFailed; JobObjectFailed when the
// child could not get its own group or its handle.
std::expected<std::unique_ptr<SpawnedServer>, ManagedRuntimeError> spawn_llama_server(
    const LaunchPlan& plan, const std::optional<std::filesystem::path>& log_path);
// JobObjectFailed with the errno. The job is listed in `open_jobs` while open.
std::expected<std::unique_ptr<RuntimeJob>, ManagedRuntimeError> attach_kill_on_close_job(
    SpawnedServer& child, std::shared_ptr<platform::OpenJobs> open_jobs = nullptr);

// The two process steps of a launch, replaceable by tests that make them fail.
struct LaunchSteps {
  std::function<std::expected<std::unique_ptr<SpawnedServer>, ManagedRuntimeError>(
      const LaunchPlan&, const std::optional<std::filesystem::path>&)>
      spawn = spawn_llama_server;
  // Empty: attach_kill_on_close_job, unlisted.
  std::function<std::expected<std::unique_ptr<RuntimeJob>, ManagedRuntimeError>(SpawnedServer&)> attach_job;
  // Each run of the capability probe.
  std::chrono::milliseconds probe_time_limit = kCapabilityProbeTimeout;
};

// The lock file beside the record: "<record stem>.launch.lock".
std::filesystem::path launch_lock_path(const std::filesystem::path& record_path);

// One attempt; the state changes only when it succeeds (and when a dropped
// record is forgotten before the lock is taken).
std::expected<ManagedProcessIdentity, ManagedRuntimeError> launch_managed_server(
    ManagedServerState& state, const LaunchPlan& plan, const LaunchSteps& steps = {},
    const Clock& clock = system_clock());

}  // namespace tolmak::supervision
