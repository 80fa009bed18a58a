// The one error of the launch plan, capability probe, managed-runtime record,
// launch and ownership operations: a kind plus what that kind carries.
// Callers act on the kind; the payload is for logs and tests, never for users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolmak::supervision {

enum class ManagedRuntimeErrorKind {
  // paths and plan
  PathEmpty,
  PathNotAbsolute,
  PathHasParentComponent,
  PathIncomplete,
  UnexpectedFileName,
  HostNotLoopback,
  ZeroPortOrProcessId,
  ReservedPort,
  InvalidAliasOrParallelSlots,
  UnsupportedOption,
  ContextTooSmall,
  ZeroGpuLayers,
  NoContextSource,
  InvalidPlanSizes,
  ArgumentVectorMismatch,
  CanonicalizeFailed,
  NotARegularFile,
  // capability probe and port test
  RuntimeProbeFailed,
  PortOccupied,
  PortCheckFailed,
  // record
  RecordInvalid,
  RecordReadFailed,
  RecordParseFailed,
  RecordEncodeFailed,
  RecordWriteFailed,
  RecordDeleteFailed,
  RecordChanged,
  // ownership
  ProcessInspectionFailed,
  RecordMissing,
  ChildStatusFailed,
  // launch
  LaunchLockFailed,
  LaunchLockHeld,
  ManagedServerRunning,
  SpawnFailed,
  JobObjectFailed,
};

struct ManagedRuntimeError {
  ManagedRuntimeErrorKind kind = ManagedRuntimeErrorKind::PathEmpty;
  // A path label, host text, option text or error text, by kind.
  std::string text;
  // UnexpectedFileName: the expectation ("llama-server.exe", "a .gguf file").
  std::string expectation;
  // ReservedPort: the port; ContextTooSmall: the value; PortOccupied and
  // ManagedServerRunning: the process id.
  std::uint64_t value = 0;
  // ContextTooSmall: the minimum (8192).
  std::uint64_t minimum = 0;
  // I/O kinds: the errno behind the failure, when there is one.
  int error_code = 0;
};

inline ManagedRuntimeError runtime_error(ManagedRuntimeErrorKind kind, std::string text = {}) {
  ManagedRuntimeError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

inline ManagedRuntimeError io_runtime_error(ManagedRuntimeErrorKind kind, int error_code, std::string what) {
  ManagedRuntimeError e = runtime_error(kind, std::move(what));
  e.error_code = error_code;
  return e;
}

std::string_view kind_name(ManagedRuntimeErrorKind kind);

}  // namespace tolmak::supervision
