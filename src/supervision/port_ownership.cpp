/*
 * Decides which process listens on the runtime port, and whether the supervisor's own server is
 * still alive and answering. find_port_owner turns a platform listener lookup into a
 * ListenerOwner: a canonical executable, plus the model path when it can be read from the command
 * line. classify_port_owner and check_managed_server both build on it, passing the pids of the
 * state's child and record so those are looked at first. classify_port_owner sorts the listener
 * into recorded, compatible external or other; check_managed_server reaps an exited child, and
 * drops the record once the recorded server no longer listens.
 */
#include "supervision/port_ownership.hpp"

#include <string_view>

#include "platform/loopback_listeners.hpp"
#include "supervision/runtime_probes.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

// True only when every recorded field matches: the pid, the canonical executable, the model read
// from the command line, and the host and port. A listener whose model could not be read never
// matches. The binding compared is the one that was asked for, not one read from the socket.
bool listens_as_recorded(const ListenerOwner& owner, const ManagedProcessIdentity& recorded) {
  return owner.pid == recorded.pid && owner.executable_path == recorded.executable_path && owner.model_path &&
         *owner.model_path == recorded.model_path && owner.binding.port == recorded.binding.port &&
         owner.binding.host == recorded.binding.host;
}

// The child's pid goes first and the record's second, and both are kept even when they are equal.
// The list is empty when neither exists.
std::vector<std::uint32_t> known_pids(const ManagedServerState& state) {
  std::vector<std::uint32_t> pids;
  if (state.child) pids.push_back(state.child->pid());
  if (state.record) pids.push_back(state.record->identity.pid);
  return pids;
}

}  // namespace

// A relative value gives none before any file-system access. canonicalize_checked_path under the
// model label decides the rest, and its error is dropped.
std::optional<std::filesystem::path> check_listener_model_path(const std::string& value) {
  const std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  auto canonical = canonicalize_checked_path(path, kModelLabel);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

std::optional<std::filesystem::path> listener_model_path(const std::vector<std::string>& argv) {
  // Fewer than two arguments cannot hold both a flag and its value.
  if (argv.size() < 2) return std::nullopt;
  const std::string* value = nullptr;
  // The loop stops one short of the end, so a trailing flag has no value to take. For example,
  // {"srv","-m"} gives none and {"srv","-m","/a.gguf"} takes "/a.gguf".
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--model" && argv[i] != "-m") continue;
    // A second flag gives none instead of choosing between the two values.
    if (value != nullptr) return std::nullopt;
    value = &argv[i + 1];
  }
  if (value == nullptr) return std::nullopt;
  return check_listener_model_path(*value);
}

std::expected<std::optional<ListenerOwner>, ManagedRuntimeError> find_port_owner(
    const PortBinding& binding, std::span<const std::uint32_t> known_pids) {
  auto listener = platform::find_loopback_listener(binding.port, known_pids);
  if (!listener) {
    const auto& e = listener.error();
    // An unreadable listener table becomes PortCheckFailed, and any other lookup failure becomes
    // ProcessInspectionFailed; both keep the platform's errno and text.
    const K kind = e.kind == platform::ListenerLookupError::Kind::TableUnreadable ? K::PortCheckFailed
                                                                                    : K::ProcessInspectionFailed;
    return std::unexpected(io_runtime_error(kind, e.error_code, e.what));
  }
  // With no listener on the port, the result is a success that holds an empty optional.
  if (!*listener) return std::optional<ListenerOwner>{};
  ListenerOwner owner;
  owner.pid = (*listener)->pid;
  owner.binding = binding;
  // Pid 0 comes back with an empty executable and no model. It therefore fails both the record
  // match and the compatible test, and is classified as OtherProcess.
  if (owner.pid == 0) return owner;
  // An executable that fails to canonicalise fails the whole lookup. A model that cannot be read
  // only leaves model_path empty.
  auto executable = canonicalize_checked_path((*listener)->image, kListenerExecutableLabel);
  if (!executable) return std::unexpected(executable.error());
  owner.executable_path = std::move(*executable);
  owner.model_path = listener_model_path((*listener)->command_line);
  return owner;
}

std::expected<PortOwnerClass, ManagedRuntimeError> classify_port_owner(const ManagedServerState& state,
                                                                       const LaunchPlan& plan) {
  // The plan is rebuilt and its binding checked again, so a plan that would not launch fails here
  // before the port is examined.
  auto checked = build_launch_plan(plan);
  if (!checked) return std::unexpected(checked.error());
  auto binding = validate_port_binding(checked->host, checked->port);
  if (!binding) return std::unexpected(binding.error());
  const auto pids = known_pids(state);
  auto owner = find_port_owner(*binding, pids);
  if (!owner) return std::unexpected(owner.error());
  PortOwnerClass result;
  // No listener at all means Free, with an empty identity and pid 0.
  if (!*owner) return result;
  const ListenerOwner& o = **owner;
  // The record is tested first, so a listener that matches both the record and the plan is
  // reported as OwnedByRecord.
  if (state.record && listens_as_recorded(o, state.record->identity)) {
    result.kind = PortOwnerClass::Kind::OwnedByRecord;
    result.identity = state.record->identity;
    return result;
  }
  // A listener that runs the plan's executable and model on the plan's host and port, without
  // being the recorded one, is a compatible external server. Its identity must pass
  // validate_process_identity, or the call fails with that error.
  if (o.pid != 0 && o.executable_path == checked->executable_path && o.model_path &&
      *o.model_path == checked->model_path && o.binding.host == checked->host && o.binding.port == checked->port) {
    auto identity = validate_process_identity(o.pid, o.executable_path, *o.model_path, o.binding);
    if (!identity) return std::unexpected(identity.error());
    result.kind = PortOwnerClass::Kind::CompatibleExternal;
    result.identity = std::move(*identity);
    return result;
  }
  // Everything else lands here, including pid 0 and a listener whose model could not be read.
  result.kind = PortOwnerClass::Kind::OtherProcess;
  result.pid = o.pid;
  return result;
}

std::expected<ManagedServerCheck, ManagedRuntimeError> check_managed_server(ManagedServerState& state) {
  if (state.child) {
    // A live child is polled first. If it has exited, the record describes a dead process,
    // whatever now holds the port.
    auto exited = state.child->poll_exit();
    if (!exited) return std::unexpected(io_runtime_error(K::ChildStatusFailed, exited.error(), "poll child"));
    if (*exited) {
      const int exit_code = **exited;
      // Child and job are cleared before the record is checked, so they are gone even when the
      // record is missing or cannot be forgotten.
      state.child.reset();
      state.job.reset();
      if (!state.record) return std::unexpected(runtime_error(K::RecordMissing));
      ManagedProcessIdentity identity = state.record->identity;
      // The identity is copied out before it is forgotten, so the result can still report which
      // server was dropped.
      if (auto forgotten = forget_managed_server_record(state); !forgotten) return std::unexpected(forgotten.error());
      append_audit_line(state.audit_path,
                        "product-owned server exited unexpectedly (exit code " + std::to_string(exit_code) + ")");
      return ManagedServerCheck{ManagedServerCheck::Kind::RecordDropped, std::move(identity)};
    }
  }
  // With neither a child nor a record, the result is the default NoRecord.
  if (!state.record) return ManagedServerCheck{};
  ManagedProcessIdentity identity = state.record->identity;
  const auto pids = known_pids(state);
  auto owner = find_port_owner(identity.binding, pids);
  if (!owner) return std::unexpected(owner.error());
  // The recorded server still listens. It counts as healthy only when the host is the runtime host
  // and GET /health answers 200 within the probe timeout.
  if (*owner && listens_as_recorded(**owner, identity)) {
    // Bounded like every other probe: a server that never answers cannot hold the watchdog.
    const bool healthy =
        identity.binding.host == kRuntimeHost && probe_runtime_health(identity.binding.port) == EngineState::Online;
    return ManagedServerCheck{healthy ? ManagedServerCheck::Kind::OwnedAndHealthy
                                      : ManagedServerCheck::Kind::OwnedNotServing,
                              std::move(identity)};
  }
  // While the child still runs, a port held by another process or by none does not drop the
  // record; the server is reported as not serving.
  if (state.child) return ManagedServerCheck{ManagedServerCheck::Kind::OwnedNotServing, std::move(identity)};
  // With no child and no matching listener, the recorded server is gone: the job is released, the
  // record forgotten and the loss written to the audit log.
  state.job.reset();
  if (auto forgotten = forget_managed_server_record(state); !forgotten) return std::unexpected(forgotten.error());
  append_audit_line(state.audit_path, kAuditTripleGone);
  return ManagedServerCheck{ManagedServerCheck::Kind::RecordDropped, std::move(identity)};
}

}  // namespace tolmak::supervision
