/*
 * Loads, checks, writes and deletes the record file naming the llama-server process the watchdog
 * launched, and appends lines to its audit log. Record text is read under a size limit, checked to
 * be UTF-8, decoded through the field tables below, then validated: schema and marker, port
 * binding, canonical executable and model paths, the launch-path rules, and the process id.
 * open_managed_server_state does this once to build the watchdog's state.
 * write_managed_server_record publishes a new record through a temporary file, and
 * forget_managed_server_record deletes it only while the file on disk still matches the state. A
 * record whose executable or model no longer resolves is deleted while unchanged, and an audit
 * line is appended.
 */
#include "supervision/managed_record.hpp"

#include <cerrno>
#include <cstring>
#include <span>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "config/redaction.hpp"
#include "platform/files.hpp"
#include "supervision/stamped_log.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

// The message text defaults to empty, so most callers pass only the kind.
std::unexpected<ManagedRuntimeError> fail(K kind, std::string text = {}) {
  return std::unexpected(runtime_error(kind, std::move(text)));
}

// The errno stays in the error, and the message pairs the failed operation with strerror's text
// for that errno.
std::unexpected<ManagedRuntimeError> file_failure(K kind, const platform::FileError& error) {
  return std::unexpected(io_runtime_error(kind, error.code, error.operation + ": " + std::strerror(error.code)));
}

// --- reading -----------------------------------------------------------------

std::expected<PortBinding, json::Reason> read_binding(const json::Value& value);
// Declared ahead because the field tables name these readers, while their bodies need the tables.
std::expected<ManagedProcessIdentity, json::Reason> read_identity(const json::Value& value);

// Each entry pairs a JSON key with a member and its reader; repeats_a_field also uses these tables
// to tell which keys are known.
const json::Field<PortBinding> kBindingFields[] = {
    json::field("host", &PortBinding::host, json::read_text),
    json::field("port", &PortBinding::port, json::read_u16),
};

const json::Field<ManagedProcessIdentity> kIdentityFields[] = {
    json::field("pid", &ManagedProcessIdentity::pid, json::read_u32),
    json::field("executablePath", &ManagedProcessIdentity::executable_path, json::read_text),
    json::field("modelPath", &ManagedProcessIdentity::model_path, json::read_text),
    json::field("binding", &ManagedProcessIdentity::binding, read_binding),
};

const json::Field<ManagedServerRecord> kRecordFields[] = {
    json::field("schemaVersion", &ManagedServerRecord::schema_version, json::read_u32),
    json::field("productMarker", &ManagedServerRecord::product_marker, json::read_text),
    json::field("identity", &ManagedServerRecord::identity, read_identity),
    json::field("startedAtUnixMs", &ManagedServerRecord::started_at_unix_ms, json::read_u64),
};

std::expected<PortBinding, json::Reason> read_binding(const json::Value& value) {
  return json::read_record<PortBinding>(value, {.name = "PortBinding"}, kBindingFields);
}

std::expected<ManagedProcessIdentity, json::Reason> read_identity(const json::Value& value) {
  return json::read_record<ManagedProcessIdentity>(value, {.name = "ManagedProcessIdentity"}, kIdentityFields);
}

// A known field repeated in the record, its identity or its binding; objects
// under unknown keys are not the record's.
bool repeats_a_field(std::span<const json::PathStep> object, std::string_view key) {
  // `object` is the chain of steps from the root to the object holding `key`; an empty chain means
  // the root itself.
  if (object.empty()) return json::is_field_name<ManagedServerRecord>(kRecordFields, key);
  // Objects outside "identity" are never checked, so a key repeated inside an unknown object does
  // not fail the parse.
  if (!object[0].is_field("identity", 2)) return false;
  if (object.size() == 1) return json::is_field_name<ManagedProcessIdentity>(kIdentityFields, key);
  // Only identity.binding is checked at the second level; anything nested deeper returns false.
  return object.size() == 2 && object[1].is_field("binding", 3) &&
         json::is_field_name<PortBinding>(kBindingFields, key);
}

// A read error and invalid UTF-8 both report RecordReadFailed, so callers cannot tell them apart
// by kind.
std::expected<std::string, ManagedRuntimeError> read_record_text(const std::filesystem::path& path) {
  auto text = platform::read_file_limited(path, kRecordReadLimit);
  if (!text) return file_failure(K::RecordReadFailed, text.error());
  if (!text::is_valid_utf8(*text)) return fail(K::RecordReadFailed, "record is not UTF-8 text");
  return std::move(*text);
}

// Adds a file-name check to the shape checks; for example "/var/state/" has an empty filename()
// and fails with PathIncomplete.
std::expected<void, ManagedRuntimeError> check_state_path(const std::filesystem::path& path, std::string_view label) {
  if (auto shape = check_path_shape(path, label); !shape) return shape;
  if (path.filename().empty()) return fail(K::PathIncomplete, std::string(label));
  return {};
}

// Only these two kinds mean the files have gone; a bad marker, schema, port or pid still counts as
// a real failure.
bool resolves_no_more(const ManagedRuntimeError& error) {
  return (error.kind == K::CanonicalizeFailed || error.kind == K::NotARegularFile);
}

// The record on disk, validated; one whose executable or model no longer
// resolves still loads, so that the state can let go of its own record.
std::expected<ManagedServerRecord, ManagedRuntimeError> load_record_to_forget(const std::filesystem::path& path) {
  auto text = read_record_text(path);
  if (!text) return std::unexpected(text.error());
  auto record = decode_managed_server_record(*text);
  if (!record) return std::unexpected(record.error());
  // A record failing for any other reason is refused, so forgetting never deletes a record that is
  // invalid in some other way.
  if (auto valid = validate_managed_server_record(*record); !valid && !resolves_no_more(valid.error())) {
    return std::unexpected(valid.error());
  }
  return record;
}

// A record whose files are gone describes nothing we could own: delete it
// while it still holds the bytes we judged, and note why.
std::expected<void, ManagedRuntimeError> drop_unresolvable_record(const std::filesystem::path& record_path,
                                                                  const std::filesystem::path& audit_path,
                                                                  const std::string& judged) {
  // The file is re-read just before removal, and its raw bytes must equal those that were
  // validated; a record rewritten in between is kept and RecordChanged is returned.
  auto now = read_record_text(record_path);
  if (!now) return std::unexpected(now.error());
  if (*now != judged) return fail(K::RecordChanged);
  if (auto removed = platform::remove_file(record_path); !removed) {
    return file_failure(K::RecordDeleteFailed, removed.error());
  }
  // The audit line follows a successful removal only.
  append_audit_line(audit_path, kAuditTripleGone);
  return {};
}

}  // namespace

// Every text field is checked first; the paths are tested as their native byte strings, and those
// same bytes become the JSON values.
std::expected<std::string, ManagedRuntimeError> encode_managed_server_record(const ManagedServerRecord& record) {
  const auto& id = record.identity;
  if (!text::is_valid_utf8(id.executable_path.native()) || !text::is_valid_utf8(id.model_path.native()) ||
      !text::is_valid_utf8(record.product_marker) || !text::is_valid_utf8(id.binding.host)) {
    return fail(K::RecordEncodeFailed, "record text is not valid UTF-8");
  }
  json::Ordered binding = json::Ordered::object();
  binding["host"] = id.binding.host;
  binding["port"] = id.binding.port;
  json::Ordered identity = json::Ordered::object();
  identity["pid"] = id.pid;
  identity["executablePath"] = id.executable_path.native();
  identity["modelPath"] = id.model_path.native();
  identity["binding"] = std::move(binding);
  json::Ordered o = json::Ordered::object();
  o["schemaVersion"] = record.schema_version;
  o["productMarker"] = record.product_marker;
  o["identity"] = std::move(identity);
  o["startedAtUnixMs"] = record.started_at_unix_ms;
  return json::dump_pretty(o);
}

// Passing repeats_a_field makes a duplicated known key fail, while a duplicated unknown key
// passes; any reason becomes RecordParseFailed.
std::expected<ManagedServerRecord, ManagedRuntimeError> decode_managed_server_record(std::string_view text) {
  auto record = json::read_record_text<ManagedServerRecord>(text, repeats_a_field, {.name = "ManagedServerRecord"},
                                                            kRecordFields);
  if (!record) return fail(K::RecordParseFailed, std::move(record.error()));
  return std::move(*record);
}

// Shape checks only: no file-system access, and the binding is taken as given without being
// validated.
std::expected<ManagedProcessIdentity, ManagedRuntimeError> validate_process_identity(
    std::uint32_t pid, std::filesystem::path executable, std::filesystem::path model, PortBinding binding) {
  if (pid == 0) return fail(K::ZeroPortOrProcessId);
  if (auto shape = check_path_shape(executable, kExecutableLabel); !shape) return std::unexpected(shape.error());
  if (auto shape = check_path_shape(model, kModelLabel); !shape) return std::unexpected(shape.error());
  return ManagedProcessIdentity{pid, std::move(executable), std::move(model), std::move(binding)};
}

// The schema version is fixed at 1, the validator accepts only that, and the start time comes from
// unix_millis_or_zero.
ManagedServerRecord new_managed_server_record(ManagedProcessIdentity identity, const Clock& clock) {
  return ManagedServerRecord{1, std::string(kProductMarker), std::move(identity), unix_millis_or_zero(clock)};
}

// Checks run in a fixed order and the first failure wins. The pid comes last, so a record with pid
// 0 and a vanished model reports the model's canonicalize error, which resolves_no_more treats as
// unresolvable.
std::expected<void, ManagedRuntimeError> validate_managed_server_record(const ManagedServerRecord& record) {
  if (record.schema_version != 1 || record.product_marker != kProductMarker) return fail(K::RecordInvalid);
  const auto& id = record.identity;
  if (auto binding = validate_port_binding(id.binding.host, id.binding.port); !binding) {
    return std::unexpected(binding.error());
  }
  auto executable = canonicalize_checked_path(id.executable_path, kExecutableLabel);
  if (!executable) return std::unexpected(executable.error());
  auto model = canonicalize_checked_path(id.model_path, kModelLabel);
  if (!model) return std::unexpected(model.error());
  // The launch-path rules are applied to the canonical paths rather than to the stored text.
  if (auto paths = validate_launch_paths(std::move(*executable), std::move(*model)); !paths) {
    return std::unexpected(paths.error());
  }
  if (id.pid == 0) return fail(K::RecordInvalid);
  return {};
}

std::expected<ManagedServerState, ManagedRuntimeError> open_managed_server_state(std::filesystem::path record_path,
                                                                                 std::filesystem::path audit_path) {
  // Both paths are checked before any file is touched.
  if (auto checked = check_state_path(record_path, kRecordLabel); !checked) return std::unexpected(checked.error());
  if (auto checked = check_state_path(audit_path, kAuditLabel); !checked) return std::unexpected(checked.error());
  // The new state holds no job, child or record until a valid record is loaded below.
  ManagedServerState state;
  state.record_path = std::move(record_path);
  state.audit_path = std::move(audit_path);

  // Only "no such file" means there is no record; any other failure to look
  // must not be mistaken for one.
  auto entry = platform::inspect_entry(state.record_path);
  if (!entry) return file_failure(K::RecordReadFailed, entry.error());
  if (entry->kind == platform::EntryKind::Missing) return state;

  auto text = read_record_text(state.record_path);
  if (!text) return std::unexpected(text.error());
  auto record = decode_managed_server_record(*text);
  if (!record) return std::unexpected(record.error());
  // A record whose files are gone is dropped and the state opens empty; every other validation
  // failure stops the open.
  if (auto valid = validate_managed_server_record(*record); !valid) {
    if (!resolves_no_more(valid.error())) return std::unexpected(valid.error());
    // The text just validated is passed as the bytes the file must still hold when it is deleted.
    if (auto dropped = drop_unresolvable_record(state.record_path, state.audit_path, *text); !dropped) {
      return std::unexpected(dropped.error());
    }
    return state;
  }
  state.record = std::move(*record);
  return state;
}

std::expected<void, ManagedRuntimeError> write_managed_server_record(const std::filesystem::path& record_path,
                                                                     const ManagedServerRecord& record) {
  // A parent is required because directories are created and synced there; a bare "record.json"
  // has an empty parent and fails with PathIncomplete.
  const std::filesystem::path parent = record_path.parent_path();
  if (parent.empty() || record_path.filename().empty()) return fail(K::PathIncomplete, std::string(kRecordLabel));
  if (auto made = platform::create_directories(parent); !made) return file_failure(K::RecordWriteFailed, made.error());
  auto text = encode_managed_server_record(record);
  if (!text) return std::unexpected(text.error());

  // Only the watchdog writes its record, so a temporary file found here is
  // the leftover of a write that died half-way.
  std::filesystem::path temporary = record_path;
  // The temporary file is the record path plus ".tmp", e.g. managed-runtime.v1.json becomes
  // managed-runtime.v1.json.tmp.
  temporary += ".tmp";
  // Only a regular file is removed, and a failed removal is ignored; create_new_file below then
  // reports the failure.
  if (auto left = platform::inspect_entry(temporary); left && left->kind == platform::EntryKind::Regular) {
    (void)platform::remove_file(temporary);
  }
  // Mode 0600 gives read and write to the owner alone.
  auto file = platform::create_new_file(temporary, 0600);
  if (!file) return file_failure(K::RecordWriteFailed, file.error());
  // Write, sync and rename each run only after the previous step succeeded. Close always runs, but
  // its error is kept only when no earlier step failed.
  auto written = file->write_all(*text);
  if (written) written = file->sync();
  auto closed = file->close();
  if (written && !closed) written = std::unexpected(closed.error());
  // When a record already exists the rename fails, the temporary file is removed and
  // RecordWriteFailed is returned, so the old file stays.
  if (written) written = platform::rename_no_replace(temporary, record_path);
  if (!written) {
    (void)platform::remove_file(temporary);
    return file_failure(K::RecordWriteFailed, written.error());
  }
  // The record is in place; a folder that cannot be synced only weakens its
  // durability across a power loss.
  (void)platform::sync_directory(parent);
  return {};
}

std::expected<void, ManagedRuntimeError> forget_managed_server_record(ManagedServerState& state) {
  // With no record in the state, nothing on disk is touched, even if a file exists.
  if (!state.record) return {};
  auto entry = platform::inspect_entry(state.record_path);
  if (!entry) return file_failure(K::RecordReadFailed, entry.error());
  // A file already gone just clears the state's record.
  if (entry->kind == platform::EntryKind::Missing) {
    state.record.reset();
    return {};
  }
  // The load tolerates paths that no longer resolve, so a record whose model was deleted can still
  // be forgotten.
  auto on_disk = load_record_to_forget(state.record_path);
  if (!on_disk) return std::unexpected(on_disk.error());
  const ManagedServerRecord& mine = *state.record;
  // Every record field is compared; any difference keeps the file and returns RecordChanged,
  // leaving the state's record in place.
  const bool same = on_disk->schema_version == mine.schema_version &&
                    on_disk->started_at_unix_ms == mine.started_at_unix_ms &&
                    on_disk->product_marker == mine.product_marker && on_disk->identity.pid == mine.identity.pid &&
                    on_disk->identity.executable_path == mine.identity.executable_path &&
                    on_disk->identity.model_path == mine.identity.model_path &&
                    on_disk->identity.binding.port == mine.identity.binding.port &&
                    on_disk->identity.binding.host == mine.identity.binding.host;
  if (!same) return fail(K::RecordChanged);
  if (auto removed = platform::remove_file(state.record_path); !removed) {
    return file_failure(K::RecordDeleteFailed, removed.error());
  }
  // The record is cleared only after the delete succeeded, so a failed delete leaves the state
  // unchanged for another try.
  state.record.reset();
  return {};
}

void append_audit_line(const std::filesystem::path& audit_path, std::string_view message, const Clock& clock) {
  // Secrets are redacted before the line is stamped and appended.
  append_stamped_line(audit_path, config::redact_secrets(message), clock);
}

}  // namespace tolmak::supervision
