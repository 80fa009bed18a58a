#include "supervision/managed_record.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "common/text.hpp"
#include "config/redaction.hpp"
#include "platform/files.hpp"
#include "supervision/stamped_log.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

std::unexpected<ManagedRuntimeError> fail(K kind, std::string text = {}) {
  return std::unexpected(runtime_error(kind, std::move(text)));
}

std::unexpected<ManagedRuntimeError> file_failure(K kind, const platform::FileError& error) {
  return std::unexpected(io_runtime_error(kind, error.code, error.operation + ": " + std::strerror(error.code)));
}

// --- reading -----------------------------------------------------------------

enum class Shape { Record, Identity, Binding, Other };

constexpr std::string_view kRecordFields[] = {"schemaVersion", "productMarker", "identity", "startedAtUnixMs"};
constexpr std::string_view kIdentityFields[] = {"pid", "executablePath", "modelPath", "binding"};
constexpr std::string_view kBindingFields[] = {"host", "port"};

std::span<const std::string_view> fields_of(Shape shape) {
  switch (shape) {
    case Shape::Record: return kRecordFields;
    case Shape::Identity: return kIdentityFields;
    case Shape::Binding: return kBindingFields;
    case Shape::Other: break;
  }
  return {};
}

// Finds the first repeated field of the record's own objects (the value
// reader keeps only one of two equal keys). Objects under unknown keys are
// not looked at. A syntax error stops it; the value reader reports that.
class DuplicateFieldFinder : public nlohmann::json_sax<json::Ordered> {
 public:
  std::optional<std::string> duplicate;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.key = name;
    for (std::string_view field : fields_of(frame.shape)) {
      if (field != name) continue;
      for (const std::string& seen : frame.seen) {
        if (seen == name) {
          duplicate = name;
          return false;
        }
      }
      frame.seen.push_back(name);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Shape shape;
    bool is_object;
    std::string key;
    std::size_t index = 0;
    std::vector<std::string> seen;
  };

  Shape child_shape() const {
    if (frames_.empty()) return Shape::Record;
    const Frame& parent = frames_.back();
    if (parent.shape == Shape::Record && (parent.is_object ? parent.key == "identity" : parent.index == 2)) {
      return Shape::Identity;
    }
    if (parent.shape == Shape::Identity && (parent.is_object ? parent.key == "binding" : parent.index == 3)) {
      return Shape::Binding;
    }
    return Shape::Other;
  }
  bool open(bool is_object) {
    frames_.push_back(Frame{child_shape(), is_object, {}, 0, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return value();
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }

  std::vector<Frame> frames_;
};

using Decoded = std::expected<void, std::string>;

// The members of an object or the elements of an array, by field name.
class Fields {
 public:
  static std::expected<Fields, std::string> of(const json::Ordered& value, std::span<const std::string_view> names,
                                               std::string_view what) {
    Fields f;
    if (value.is_object()) {
      for (std::string_view name : names) {
        const json::Ordered* member = json::find(value, name);
        if (member == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
        f.values_.push_back(member);
      }
      return f;
    }
    if (value.is_array()) {
      if (value.size() != names.size()) {
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::string(what));
      }
      for (const json::Ordered& element : value) f.values_.push_back(&element);
      return f;
    }
    return std::unexpected("invalid type, expected " + std::string(what));
  }
  const json::Ordered& operator[](std::size_t i) const { return *values_[i]; }

 private:
  std::vector<const json::Ordered*> values_;
};

std::expected<std::uint64_t, std::string> read_unsigned(const json::Ordered& value, std::uint64_t max,
                                                        std::string_view name) {
  if (!value.is_number_unsigned()) return std::unexpected("invalid type for `" + std::string(name) + "`");
  const auto n = value.get<std::uint64_t>();
  if (n > max) return std::unexpected("invalid value for `" + std::string(name) + "`: out of range");
  return n;
}

std::expected<std::string, std::string> read_string(const json::Ordered& value, std::string_view name) {
  auto text = json::string_of(value);
  if (!text) return std::unexpected("invalid type for `" + std::string(name) + "`");
  return std::string(*text);
}

#define READ_OR_FAIL(var, expr)               \
  auto var = (expr);                          \
  if (!var) return std::unexpected(var.error())

std::expected<PortBinding, std::string> decode_binding(const json::Ordered& value) {
  READ_OR_FAIL(f, Fields::of(value, kBindingFields, "struct PortBinding with 2 elements"));
  READ_OR_FAIL(host, read_string((*f)[0], "host"));
  READ_OR_FAIL(port, read_unsigned((*f)[1], std::numeric_limits<std::uint16_t>::max(), "port"));
  return PortBinding{std::move(*host), static_cast<std::uint16_t>(*port)};
}

std::expected<ManagedProcessIdentity, std::string> decode_identity(const json::Ordered& value) {
  READ_OR_FAIL(f, Fields::of(value, kIdentityFields, "struct ManagedProcessIdentity with 4 elements"));
  READ_OR_FAIL(pid, read_unsigned((*f)[0], std::numeric_limits<std::uint32_t>::max(), "pid"));
  READ_OR_FAIL(executable, read_string((*f)[1], "executablePath"));
  READ_OR_FAIL(model, read_string((*f)[2], "modelPath"));
  READ_OR_FAIL(binding, decode_binding((*f)[3]));
  return ManagedProcessIdentity{static_cast<std::uint32_t>(*pid), std::move(*executable), std::move(*model),
                                std::move(*binding)};
}

std::expected<ManagedServerRecord, std::string> decode_record(const json::Ordered& value) {
  READ_OR_FAIL(f, Fields::of(value, kRecordFields, "struct ManagedServerRecord with 4 elements"));
  READ_OR_FAIL(version, read_unsigned((*f)[0], std::numeric_limits<std::uint32_t>::max(), "schemaVersion"));
  READ_OR_FAIL(marker, read_string((*f)[1], "productMarker"));
  READ_OR_FAIL(identity, decode_identity((*f)[2]));
  READ_OR_FAIL(started, read_unsigned((*f)[3], std::numeric_limits<std::uint64_t>::max(), "startedAtUnixMs"));
  return ManagedServerRecord{static_cast<std::uint32_t>(*version), std::move(*marker), std::move(*identity), *started};
}

#undef READ_OR_FAIL

std::expected<std::string, ManagedRuntimeError> read_record_text(const std::filesystem::path& path) {
  auto text = platform::read_file_limited(path, kRecordReadLimit);
  if (!text) return file_failure(K::RecordReadFailed, text.error());
  if (!text::is_valid_utf8(*text)) return fail(K::RecordReadFailed, "record is not UTF-8 text");
  return std::move(*text);
}

std::expected<void, ManagedRuntimeError> check_state_path(const std::filesystem::path& path, std::string_view label) {
  if (auto shape = check_path_shape(path, label); !shape) return shape;
  if (path.filename().empty()) return fail(K::PathIncomplete, std::string(label));
  return {};
}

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
  auto now = read_record_text(record_path);
  if (!now) return std::unexpected(now.error());
  if (*now != judged) return fail(K::RecordChanged);
  if (auto removed = platform::remove_file(record_path); !removed) {
    return file_failure(K::RecordDeleteFailed, removed.error());
  }
  append_audit_line(audit_path, kAuditTripleGone);
  return {};
}

}  // namespace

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

std::expected<ManagedServerRecord, ManagedRuntimeError> decode_managed_server_record(std::string_view text) {
  DuplicateFieldFinder finder;
  (void)nlohmann::json::sax_parse(text.begin(), text.end(), &finder);
  if (finder.duplicate) return fail(K::RecordParseFailed, "duplicate field `" + *finder.duplicate + "`");
  auto value = json::parse_ordered(text);
  if (!value) return fail(K::RecordParseFailed, std::string(json::describe(value.error())));
  auto record = decode_record(*value);
  if (!record) return fail(K::RecordParseFailed, record.error());
  return std::move(*record);
}

std::expected<ManagedProcessIdentity, ManagedRuntimeError> validate_process_identity(
    std::uint32_t pid, std::filesystem::path executable, std::filesystem::path model, PortBinding binding) {
  if (pid == 0) return fail(K::ZeroPortOrProcessId);
  if (auto shape = check_path_shape(executable, kExecutableLabel); !shape) return std::unexpected(shape.error());
  if (auto shape = check_path_shape(model, kModelLabel); !shape) return std::unexpected(shape.error());
  return ManagedProcessIdentity{pid, std::move(executable), std::move(model), std::move(binding)};
}

ManagedServerRecord new_managed_server_record(ManagedProcessIdentity identity, const Clock& clock) {
  return ManagedServerRecord{1, std::string(kProductMarker), std::move(identity), unix_millis_or_zero(clock)};
}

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
  if (auto paths = validate_launch_paths(std::move(*executable), std::move(*model)); !paths) {
    return std::unexpected(paths.error());
  }
  if (id.pid == 0) return fail(K::RecordInvalid);
  return {};
}

std::expected<ManagedServerState, ManagedRuntimeError> open_managed_server_state(std::filesystem::path record_path,
                                                                                 std::filesystem::path audit_path) {
  if (auto checked = check_state_path(record_path, kRecordLabel); !checked) return std::unexpected(checked.error());
  if (auto checked = check_state_path(audit_path, kAuditLabel); !checked) return std::unexpected(checked.error());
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
  if (auto valid = validate_managed_server_record(*record); !valid) {
    if (!resolves_no_more(valid.error())) return std::unexpected(valid.error());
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
  const std::filesystem::path parent = record_path.parent_path();
  if (parent.empty() || record_path.filename().empty()) return fail(K::PathIncomplete, std::string(kRecordLabel));
  if (auto made = platform::create_directories(parent); !made) return file_failure(K::RecordWriteFailed, made.error());
  auto text = encode_managed_server_record(record);
  if (!text) return std::unexpected(text.error());

  // Only the watchdog writes its record, so a temporary file found here is
  // the leftover of a write that died half-way.
  std::filesystem::path temporary = record_path;
  temporary += ".tmp";
  if (auto left = platform::inspect_entry(temporary); left && left->kind == platform::EntryKind::Regular) {
    (void)platform::remove_file(temporary);
  }
  auto file = platform::create_new_file(temporary, 0600);
  if (!file) return file_failure(K::RecordWriteFailed, file.error());
  auto written = file->write_all(*text);
  if (written) written = file->sync();
  auto closed = file->close();
  if (written && !closed) written = std::unexpected(closed.error());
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
  if (!state.record) return {};
  auto entry = platform::inspect_entry(state.record_path);
  if (!entry) return file_failure(K::RecordReadFailed, entry.error());
  if (entry->kind == platform::EntryKind::Missing) {
    state.record.reset();
    return {};
  }
  auto on_disk = load_record_to_forget(state.record_path);
  if (!on_disk) return std::unexpected(on_disk.error());
  const ManagedServerRecord& mine = *state.record;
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
  state.record.reset();
  return {};
}

void append_audit_line(const std::filesystem::path& audit_path, std::string_view message, const Clock& clock) {
  append_stamped_line(audit_path, config::redact_secrets(message), clock);
}

}  // namespace tolmak::supervision
