// Who holds the runtime port: the server our record describes, a compatible
// server somebody else started with the plan's executable and model, or an
// unrelated program; and the watchdog's question whether the server it
// launched is still its own and answering. Paths are canonical and compared
// byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "supervision/launch_plan.hpp"
#include "supervision/managed_record.hpp"
#include "supervision/managed_runtime_error.hpp"

namespace tolmak::supervision {

struct ListenerOwner {
  std::uint32_t pid = 0;                          // 0: a process we may not look at
  std::filesystem::path executable_path;          // canonical; empty when pid is 0
  std::optional<std::filesystem::path> model_path;
  PortBinding binding;                            // the binding asked for
};

struct PortOwnerClass {
  enum class Kind { Free, OwnedByRecord, CompatibleExternal, OtherProcess };
  Kind kind = Kind::Free;
  ManagedProcessIdentity identity;  // OwnedByRecord, CompatibleExternal
  std::uint32_t pid = 0;            // OtherProcess
};

struct ManagedServerCheck {
  enum class Kind { NoRecord, OwnedAndHealthy, OwnedNotServing, RecordDropped };
  Kind kind = Kind::NoRecord;
  ManagedProcessIdentity identity;  // all but NoRecord
};

// The listener on 127.0.0.1 at the binding's port (the host is not
// consulted), or none. `known_pids` are looked at first.
std::expected<std::optional<ListenerOwner>, ManagedRuntimeError> find_port_owner(
    const PortBinding& binding, std::span<const std::uint32_t> known_pids = {});
// The model a server was started with: the value after the only "--model"
// or "-m" among all arguments but the last (a second such flag gives none),
// when it passes check_listener_model_path.
std::optional<std::filesystem::path> listener_model_path(const std::vector<std::string>& argv);
// An absolute path that canonicalises to a regular file, or none.
std::optional<std::filesystem::path> check_listener_model_path(const std::string& value);

std::expected<PortOwnerClass, ManagedRuntimeError> classify_port_owner(const ManagedServerState& state,
                                                                       const LaunchPlan& plan);
// May clear the state's child, job and record, and append to the audit log.
std::expected<ManagedServerCheck, ManagedRuntimeError> check_managed_server(ManagedServerState& state);

}  // namespace tolmak::supervision
