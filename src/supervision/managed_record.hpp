// The record of the server the watchdog launched (config/managed-runtime.v1.json),
// its append-only audit log, and the watchdog's in-memory state between
// checks. The record file exists exactly while a launched server is believed
// to be ours; it is created new and deleted only while it still says what
// the state believes. All of this runs on the watchdog thread alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "supervision/launch_plan.hpp"
#include "supervision/managed_runtime_error.hpp"

namespace tolmak::supervision {

inline constexpr std::string_view kProductMarker = "tolmak-local-gateway";
inline constexpr std::string_view kRecordLabel = "managed server record";
inline constexpr std::string_view kAuditLabel = "managed server audit log";
inline constexpr std::uint64_t kRecordReadLimit = 64u << 10;

inline constexpr std::string_view kAuditLaunchRequested = "server launch requested; waiting for health probe";
inline constexpr std::string_view kAuditTripleGone = "managed server ownership triple is no longer present";

struct ManagedProcessIdentity {
  std::uint32_t pid = 0;
  std::filesystem::path executable_path;  // canonical
  std::filesystem::path model_path;       // canonical
  PortBinding binding;
  bool operator==(const ManagedProcessIdentity&) const = default;
};

struct ManagedServerRecord {
  std::uint32_t schema_version = 1;
  std::string product_marker;
  ManagedProcessIdentity identity;
  std::uint64_t started_at_unix_ms = 0;
  bool operator==(const ManagedServerRecord&) const = default;
};

// The launched server process, as the launch hands it over.
class RuntimeChild {
 public:
  virtual ~RuntimeChild() = default;
  virtual std::uint32_t pid() const = 0;
  // Without waiting: the exit code once the process has ended, nullopt while
  // it runs, or the errno of a failed query.
  virtual std::expected<std::optional<int>, int> poll_exit() = 0;
};

// Ties the server's life to its holder: destroying it ends every process inside.
class RuntimeJob {
 public:
  virtual ~RuntimeJob() = default;
};

// Owned by the watchdog thread alone; move-only.
struct ManagedServerState {
  std::unique_ptr<RuntimeJob> job;
  std::unique_ptr<RuntimeChild> child;
  std::filesystem::path record_path;
  std::filesystem::path audit_path;
  std::optional<ManagedServerRecord> record;
};

// Pretty JSON, two-space indent, declared key order, no final newline.
std::expected<std::string, ManagedRuntimeError> encode_managed_server_record(const ManagedServerRecord& record);
// Lenient as to layout: keys in any order, unknown keys skipped, the array
// form accepted; a repeated or missing field, a wrong type or an
// out-of-range number fails (RecordParseFailed, with the reason as text).
std::expected<ManagedServerRecord, ManagedRuntimeError> decode_managed_server_record(std::string_view text);

// Checks both paths, then loads the record when the file exists. A record
// whose executable or model no longer resolves is forgotten (deleted while
// unchanged, with an audit line) instead of failing.
std::expected<ManagedServerState, ManagedRuntimeError> open_managed_server_state(std::filesystem::path record_path,
                                                                                 std::filesystem::path audit_path);
std::expected<ManagedProcessIdentity, ManagedRuntimeError> validate_process_identity(
    std::uint32_t pid, std::filesystem::path executable, std::filesystem::path model, PortBinding binding);
ManagedServerRecord new_managed_server_record(ManagedProcessIdentity identity, const Clock& clock = system_clock());
std::expected<void, ManagedRuntimeError> validate_managed_server_record(const ManagedServerRecord& record);
// Written through a synced temporary file moved into place without
// replacing: an existing record is never overwritten.
std::expected<void, ManagedRuntimeError> write_managed_server_record(const std::filesystem::path& record_path,
                                                                     const ManagedServerRecord& record);
// Deletes the file only while it equals the state's record; clears the record.
std::expected<void, ManagedRuntimeError> forget_managed_server_record(ManagedServerState& state);
// "<unix ms> <redacted message>\n"; a line that cannot be written is lost.
void append_audit_line(const std::filesystem::path& audit_path, std::string_view message,
                       const Clock& clock = system_clock());

}  // namespace tolmak::supervision
