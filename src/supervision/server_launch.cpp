/*
 * Carries out one launch attempt and the pieces it needs: a lock file beside the record, a
 * supervised spawn whose output streams go to drain threads, and a job that ends the server's
 * group when it closes. launch_managed_server orders the refusals that need no new process first:
 * rebuilt plan, ownership check, lock, absent record, port owner, free port and capability probe.
 * Only after all of them does it spawn. After the spawn, a failure either kills the child
 * explicitly or leaves it to the job, which closes on return. On success the record, child and job
 * move into the state together and an audit line is appended.
 */
#include "supervision/server_launch.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/exclusive_lock_file.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"
#include "supervision/capability_probe.hpp"
#include "supervision/diagnostic_log.hpp"
#include "supervision/port_ownership.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

// Builds an error that carries an OS error code and a short label naming the step that failed.
std::unexpected<ManagedRuntimeError> fail_with(K kind, int error_code, std::string what) {
  return std::unexpected(io_runtime_error(kind, error_code, std::move(what)));
}

// Builds a refusal that names a process: the pid of the running or port-holding server goes into
// value.
std::unexpected<ManagedRuntimeError> fail_with_pid(K kind, std::uint32_t pid) {
  ManagedRuntimeError e = runtime_error(kind);
  e.value = pid;
  return std::unexpected(std::move(e));
}

// The log lives under the data directory, two levels above the record (data/config/record). For
// example, '/d/config/r.json' gives data '/d'. A bare 'r.json' has an empty parent and yields
// nullopt, so the server's output is drained to nowhere.
std::optional<std::filesystem::path> diagnostic_log_for(const std::filesystem::path& record_path) {
  const std::filesystem::path config = record_path.parent_path();
  if (config.empty() || !record_path.has_filename()) return std::nullopt;
  const std::filesystem::path data = config.parent_path();
  if (data.empty() || !config.has_filename()) return std::nullopt;
  return runtime_diagnostics_log_path(data);
}

// Creates the folder first so the lock file can be made. A Held lock is its own refusal,
// LaunchLockHeld, while any other failure carries its errno. A lock taken over from a stale holder
// is audited before it is returned.
std::expected<platform::ExclusiveLockFile, ManagedRuntimeError> take_launch_lock(const ManagedServerState& state,
                                                                                 const Clock& clock) {
  const std::filesystem::path parent = state.record_path.parent_path();
  // A record path with no folder part cannot hold a lock beside it; ENOENT is reported for that.
  if (parent.empty()) return fail_with(K::LaunchLockFailed, ENOENT, "launch lock folder");
  if (auto made = platform::create_directories(parent); !made) {
    return fail_with(K::LaunchLockFailed, made.error().code, "create launch lock folder");
  }
  auto lock = platform::acquire_exclusive_lock_file(launch_lock_path(state.record_path));
  if (!lock) {
    if (lock.error().kind == platform::LockFileError::Kind::Held) return std::unexpected(runtime_error(K::LaunchLockHeld));
    return fail_with(K::LaunchLockFailed, lock.error().error_code, "create launch lock");
  }
  if (lock->taken_over()) append_audit_line(state.audit_path, kAuditStaleLockTakenOver, clock);
  return std::move(*lock);
}

}  // namespace

// replace_extension swaps only the last extension, so 'managed-runtime.v1.json' becomes
// 'managed-runtime.v1.launch.lock'.
std::filesystem::path launch_lock_path(const std::filesystem::path& record_path) {
  std::filesystem::path lock = record_path;
  lock.replace_extension("launch.lock");
  return lock;
}

std::expected<std::unique_ptr<SpawnedServer>, ManagedRuntimeError> spawn_llama_server(
    const LaunchPlan& plan, const std::optional<std::filesystem::path>& log_path) {
  platform::SupervisedSpawnRequest request;
  request.executable = plan.executable_path;
  request.args = plan.argument_vector;
  // Each stream handed to start_reader gets its own detached drain thread. The log path is copied
  // into that thread, so the drain does not depend on the caller's optional.
  request.start_reader = [&log_path](platform::FileHandle stream) {
    // std::function needs a copyable body; the stream has one owner all the same.
    auto owned = std::make_shared<platform::FileHandle>(std::move(stream));
    return platform::spawn_detached({"tolmak-runtime-diagnostic-drain", "tlk-rt-drain"},
                                    [log_path, owned] { drain_runtime_output(log_path, std::move(*owned)); });
  };
  auto child = platform::spawn_supervised(request);
  if (!child) {
    const auto& e = child.error();
    // A failure to give the child its own group maps to JobObjectFailed, the same kind as a failed
    // job attach. Every other spawn error is SpawnFailed.
    const K kind = e.kind == platform::SupervisedSpawnError::Kind::GroupFailed ? K::JobObjectFailed : K::SpawnFailed;
    return fail_with(kind, e.error_code, "start llama-server");
  }
  return std::make_unique<SpawnedServer>(std::move(*child));
}

std::expected<std::unique_ptr<RuntimeJob>, ManagedRuntimeError> attach_kill_on_close_job(
    SpawnedServer& child, std::shared_ptr<platform::OpenJobs> open_jobs) {
  // The job is bound to the child's process group; the errno of a failed attach becomes the error
  // code.
  auto job = platform::attach_process_group_job(child.process(), std::move(open_jobs));
  if (!job) return fail_with(K::JobObjectFailed, job.error(), "attach job");
  return std::make_unique<KillOnCloseJob>(std::move(*job));
}

std::expected<ManagedProcessIdentity, ManagedRuntimeError> launch_managed_server(ManagedServerState& state,
                                                                                 const LaunchPlan& given,
                                                                                 const LaunchSteps& steps,
                                                                                 const Clock& clock) {
  // The given plan goes through build_launch_plan again and only its result is used below. A
  // refusal there ends the attempt before any side effect.
  auto plan = build_launch_plan(given);
  if (!plan) return std::unexpected(plan.error());

  // A record whose server still runs refuses the launch with that pid. A dropped record is
  // forgotten here, before the lock is taken; this is the one state change a failed attempt can
  // leave behind.
  auto check = check_managed_server(state);
  if (!check) return std::unexpected(check.error());
  switch (check->kind) {
    case ManagedServerCheck::Kind::OwnedAndHealthy:
    case ManagedServerCheck::Kind::OwnedNotServing:
      return fail_with_pid(K::ManagedServerRunning, check->identity.pid);
    case ManagedServerCheck::Kind::RecordDropped:
      if (auto forgotten = forget_managed_server_record(state); !forgotten) return std::unexpected(forgotten.error());
      break;
    case ManagedServerCheck::Kind::NoRecord:
      break;
  }

  // From here on the lock file goes away on every path with `lock`.
  auto lock = take_launch_lock(state, clock);
  if (!lock) return std::unexpected(lock.error());

  // A record nobody forgot would make the write below fail after the start;
  // refuse before anything is started.
  auto existing = platform::inspect_entry(state.record_path);
  if (!existing) return fail_with(K::RecordWriteFailed, existing.error().code, "inspect record path");
  // Any entry kind other than Missing, a folder included, refuses with EEXIST.
  if (existing->kind != platform::EntryKind::Missing) return fail_with(K::RecordWriteFailed, EEXIST, "record exists");

  // Every owner class except Free refuses the launch. Even our own recorded server or a compatible
  // external one on the port counts as occupied.
  auto owner = classify_port_owner(state, *plan);
  if (!owner) return std::unexpected(owner.error());
  switch (owner->kind) {
    case PortOwnerClass::Kind::OwnedByRecord:
    case PortOwnerClass::Kind::CompatibleExternal:
      return fail_with_pid(K::PortOccupied, owner->identity.pid);
    case PortOwnerClass::Kind::OtherProcess:
      return fail_with_pid(K::PortOccupied, owner->pid);
    case PortOwnerClass::Kind::Free:
      break;
  }
  // With no classified owner, the port is still checked by check_port_free. The capability probe
  // then runs within the step's time limit. Either failure ends the attempt before anything is
  // spawned.
  if (auto free = check_port_free(plan->port); !free) return std::unexpected(free.error());
  if (auto probed = probe_runtime_capabilities(*plan, steps.probe_time_limit); !probed) return std::unexpected(probed.error());

  // The spawn step is the replaceable seam. The default, spawn_llama_server, drains output into
  // the log found from the record path.
  auto child = steps.spawn(*plan, diagnostic_log_for(state.record_path));
  if (!child) return std::unexpected(child.error());
  // An empty attach_job falls back to an unlisted kill-on-close job. If attaching fails, no job
  // holds the child, so it is killed and reaped here before returning.
  auto job = steps.attach_job ? steps.attach_job(**child) : attach_kill_on_close_job(**child);
  if (!job) {
    (*child)->kill_and_wait();
    return std::unexpected(job.error());
  }

  // Failures from here on close the job, which ends the child.
  const std::uint32_t pid = (*child)->pid();
  auto binding = validate_port_binding(plan->host, plan->port);
  if (!binding) return std::unexpected(binding.error());
  // The identity ties the pid to the plan's executable and model and to the confirmed binding. It
  // is what the record stores and what the call returns.
  auto identity = validate_process_identity(pid, plan->executable_path, plan->model_path, std::move(*binding));
  if (!identity) return std::unexpected(identity.error());

  ManagedServerRecord record = new_managed_server_record(*identity, clock);
  // The write runs while the lock is still held. On failure the child is killed and reaped
  // explicitly before the unreturned job is dropped.
  if (auto written = write_managed_server_record(state.record_path, record); !written) {
    (*child)->kill_and_wait();
    return std::unexpected(written.error());
  }

  // The state changes only after the record is on disk, so its record, child and job all describe
  // the same server. The launch lock is released when `lock` goes out of scope on return.
  state.record = std::move(record);
  state.child = std::move(*child);
  state.job = std::move(*job);  // closes the previous job, ending a server still inside it
  append_audit_line(state.audit_path, kAuditLaunchRequested, clock);
  return std::move(*identity);
}

}  // namespace tolmak::supervision
