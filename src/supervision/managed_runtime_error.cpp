/*
 * Maps each ManagedRuntimeErrorKind to its enumerator's own name as text, for the logs and tests
 * that read the error's kind.
 */
#include "supervision/managed_runtime_error.hpp"

namespace tolmak::supervision {

// Each case returns a string literal, so the view stays valid for the whole program and the caller
// need not own any storage.
std::string_view kind_name(ManagedRuntimeErrorKind kind) {
  using K = ManagedRuntimeErrorKind;
  switch (kind) {
    case K::PathEmpty: return "PathEmpty";
    case K::PathNotAbsolute: return "PathNotAbsolute";
    case K::PathHasParentComponent: return "PathHasParentComponent";
    case K::PathIncomplete: return "PathIncomplete";
    case K::UnexpectedFileName: return "UnexpectedFileName";
    case K::HostNotLoopback: return "HostNotLoopback";
    case K::ZeroPortOrProcessId: return "ZeroPortOrProcessId";
    case K::ReservedPort: return "ReservedPort";
    case K::InvalidAliasOrParallelSlots: return "InvalidAliasOrParallelSlots";
    case K::UnsupportedOption: return "UnsupportedOption";
    case K::ContextTooSmall: return "ContextTooSmall";
    case K::ZeroGpuLayers: return "ZeroGpuLayers";
    case K::NoContextSource: return "NoContextSource";
    case K::InvalidPlanSizes: return "InvalidPlanSizes";
    case K::ArgumentVectorMismatch: return "ArgumentVectorMismatch";
    case K::CanonicalizeFailed: return "CanonicalizeFailed";
    case K::NotARegularFile: return "NotARegularFile";
    case K::RuntimeProbeFailed: return "RuntimeProbeFailed";
    case K::PortOccupied: return "PortOccupied";
    case K::PortCheckFailed: return "PortCheckFailed";
    case K::RecordInvalid: return "RecordInvalid";
    case K::RecordReadFailed: return "RecordReadFailed";
    case K::RecordParseFailed: return "RecordParseFailed";
    case K::RecordEncodeFailed: return "RecordEncodeFailed";
    case K::RecordWriteFailed: return "RecordWriteFailed";
    case K::RecordDeleteFailed: return "RecordDeleteFailed";
    case K::RecordChanged: return "RecordChanged";
    case K::ProcessInspectionFailed: return "ProcessInspectionFailed";
    case K::RecordMissing: return "RecordMissing";
    case K::ChildStatusFailed: return "ChildStatusFailed";
    case K::LaunchLockFailed: return "LaunchLockFailed";
    case K::LaunchLockHeld: return "LaunchLockHeld";
    case K::ManagedServerRunning: return "ManagedServerRunning";
    case K::SpawnFailed: return "SpawnFailed";
    case K::JobObjectFailed: return "JobObjectFailed";
  }
  // Reached only when `kind` holds a value outside the listed enumerators, for example one cast
  // from an integer; such a value gets "Unknown" rather than an empty view.
  return "Unknown";
}

}  // namespace tolmak::supervision
