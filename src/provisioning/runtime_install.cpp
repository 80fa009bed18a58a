/*
 * Verifies and installs the llama.cpp runtime. install_runtime sweeps out staging folders left by
 * ended processes, keeps an existing runtime whose server passes the checks, and otherwise moves
 * it aside under a quarantine name. It then requires exactly two archives directly inside the
 * downloads folder, each matching the manifest's size and digest. The archives are unpacked with
 * libzip into a new 0700 staging folder beside the destination, where links, unsafe names and
 * oversized contents are refused. The staged server must match its digest and version and help
 * markers before the folder is moved into place without replacing anything; a failure removes the
 * staging folder.
 */
#include "provisioning/runtime_install.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <span>

#include "common/text.hpp"
#include "platform/directory_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "provisioning/server_query.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/zip_stored_names.hpp"

namespace tolmak::provisioning {
namespace {

// The --version output must contain both texts; find makes each a case-sensitive substring match.
constexpr std::array<std::string_view, 2> kVersionMarkers = {"build 10448", "commit ad1de39e0"};
// Only these four help texts decide whether a server passes; RuntimeCapabilities lists more
// options, but none of those are checked here.
constexpr std::array<std::string_view, 4> kHelpMarkers = {"--host HOST", "--port PORT", "--jinja", "--gpu-layers"};
// Windows device names; they are compared with the upper-cased part before the first dot, so
// "con.txt" and "Com1" are both refused.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};
// Characters Windows refuses in file names; '/' and '\\' never reach here, since names have
// already been split at them.
constexpr std::string_view kForbiddenCharacters = "<>:\"/\\|?*";
constexpr std::size_t kCopyChunk = 8192;

using Kind = RuntimeInstallError::Kind;

std::unexpected<RuntimeInstallError> failure(Kind kind) { return std::unexpected(RuntimeInstallError{.kind = kind}); }

// Keeps the system error code and the name of the failing operation for the caller.
std::unexpected<RuntimeInstallError> io_failure(const platform::FileError& error) {
  return std::unexpected(RuntimeInstallError{.kind = Kind::Io, .error_code = error.code, .operation = error.operation});
}

// The ZIP reader's failure: a fault of the archive's own bytes (not a ZIP,
// inconsistent records, a bad checksum or compressed stream, a cut-off
// archive, a method or encryption we do not unpack), or the system failing
// under the reader.
std::unexpected<RuntimeInstallError> zip_failure(int zip_code, int system_code) {
  // Only the codes listed count as faults of the archive's own bytes; every other code, such as a
  // failed open or read or running out of memory, becomes ArchiveReadFailed.
  bool malformed = false;
  switch (zip_code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_ZLIB:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: malformed = true; break;
    default: break;
  }
  return std::unexpected(RuntimeInstallError{.kind = malformed ? Kind::ArchiveMalformed : Kind::ArchiveReadFailed,
                                             .error_code = system_code,
                                             .zip_code = zip_code});
}

std::unexpected<RuntimeInstallError> zip_failure(zip_error_t* error) {
  return zip_failure(zip_error_code_zip(error), zip_error_code_system(error));
}

// An empty marker list passes.
bool contains_all(std::string_view output, std::span<const std::string_view> markers) {
  for (auto marker : markers) {
    if (output.find(marker) == std::string_view::npos) return false;
  }
  return true;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_reserved_device_name(std::string_view component) {
  // A name that starts with a dot is never a device name here, so ".con" passes; "NUL.tar.gz" has
  // the stem "NUL" and is refused.
  if (component.starts_with('.')) return false;
  const std::string stem = upper_ascii(component.substr(0, component.find('.')));
  for (auto reserved : kReservedNames) {
    if (stem == reserved) return true;
  }
  return false;
}

bool is_safe_component(std::string_view c) {
  // Trailing spaces and dots are refused because Windows drops them, which would let two different
  // entry names land on one file.
  if (c.empty() || c.back() == ' ' || c.back() == '.') return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const auto byte = static_cast<unsigned char>(c[i]);
    // C0 control bytes and DEL are refused.
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < c.size() && static_cast<unsigned char>(c[i + 1]) <= 0x9F) return false;
    if (kForbiddenCharacters.find(c[i]) != std::string_view::npos) return false;
  }
  return !is_reserved_device_name(c);
}

struct ZipCloser {
  // zip_discard closes the archive without writing back, which fits an archive opened read-only.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The permission bits an unpacked file gets: its Unix mode without setuid,
// setgid, sticky or group/other write; 0644 when it carries none.
unsigned entry_file_mode(zip_t* archive, zip_uint64_t index, bool server_at_root) {
  // The server at the archive root always becomes executable, whatever mode it was stored with.
  if (server_at_root) return 0755;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Masking with 0755 drops the setuid, setgid and sticky bits and group/other write: a stored
    // 0104777 gives 0755, and 0100666 gives 0644.
    const unsigned mode = (attributes >> 16) & 0755;
    // When nothing survives the mask, as with a stored 0100022, the file gets 0644.
    if (mode != 0) return mode;
  }
  return 0644;
}

bool is_symbolic_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // The Unix mode sits in the upper 16 bits of the external attributes; type 0xA000 is a symbolic
  // link, and entries made on other systems are never treated as links.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0xF000) == 0xA000;
}

// Opens (making where missing) each folder of `components` below `root`.
std::expected<platform::FileHandle, RuntimeInstallError> open_folders(const platform::FileHandle& root,
                                                                      std::span<const std::string> components) {
  // The root is duplicated so that replacing `folder` with each subfolder never closes the
  // caller's staging handle; with no components, this copy is itself the result.
  auto copy = platform::duplicate_descriptor(root);
  if (!copy) return io_failure(copy.error());
  platform::FileHandle folder(copy->release());
  for (const auto& name : components) {
    // Each level is opened relative to the previous handle, so the path is never resolved again
    // from a path string.
    auto next = platform::open_or_make_subdirectory(folder, name, 0755);
    if (!next) return io_failure(next.error());
    folder = std::move(*next);
  }
  return folder;
}

std::expected<void, RuntimeInstallError> copy_entry(zip_t* archive, zip_uint64_t index, std::uint64_t declared,
                                                    platform::FileHandle& out) {
  ZipEntry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return zip_failure(zip_get_error(archive));
  std::array<char, kCopyChunk> buffer;
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return zip_failure(zip_file_get_error(entry.get()));
    if (n == 0) break;
    // written only grows after this check, so declared - written cannot underflow; with declared
    // 10000, reads of 8192 and then 8192 fail on the second, since only 1808 bytes remain.
    if (static_cast<std::uint64_t>(n) > declared - written) {
      return failure(Kind::EntryLongerThanDeclared);
    }
    if (auto w = out.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return io_failure(w.error());
    }
    written += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, RuntimeInstallError> extract_one_archive(const std::filesystem::path& path,
                                                             const platform::FileHandle& staging) {
  const auto status = platform::status_of(path);
  // Relative paths, missing paths and non-regular files are refused before anything is opened.
  if (!path.is_absolute() || !status || !status->regular) {
    return failure(Kind::ArchiveNotAbsoluteFile);
  }
  auto file = platform::open_for_reading(path);
  if (!file) return io_failure(file.error());
  // The size is taken from the opened handle, so the stored-name scan and libzip read the same
  // file.
  auto opened = platform::status_of(*file);
  if (!opened) return io_failure(opened.error());
  const std::uint64_t archive_size = opened->size;
  auto handed = platform::duplicate_descriptor(*file);  // libzip owns this copy once the open succeeds
  if (!handed) return io_failure(handed.error());
  int zip_code = 0;
  // errno is cleared first, so a failure that sets no system error reports 0 rather than a
  // leftover value.
  errno = 0;
  ZipArchive archive(zip_fdopen(handed->get(), ZIP_RDONLY | ZIP_CHECKCONS, &zip_code));
  if (!archive) return zip_failure(zip_code, errno);
  // The copy is released only once libzip owns it; when zip_fdopen fails, `handed` still closes
  // it.
  handed->release();

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return zip_failure(zip_get_error(archive.get()));
  // The entry count is limited before any entry is examined.
  if (static_cast<std::uint64_t>(count) > kMaxArchiveEntries) {
    return failure(Kind::TooManyEntries);
  }

  // Control bytes are judged in the stored names: the reader shows a NUL as a
  // space and its CP437 guess turns the others into printable glyphs.
  auto stored = check_stored_names(archive_size, 2 * kMaxArchiveEntries,
                                   [&](std::uint64_t offset, std::span<char> out) {
                                     return platform::read_at(*file, offset, out);
                                   });
  if (!stored) return io_failure(stored.error());
  if (*stored == StoredNames::TooManyHeaders) return failure(Kind::TooManyEntries);
  if (*stored == StoredNames::ControlByte) return failure(Kind::UnsafePath);

  // total is local to this archive, so kMaxExtractedBytes limits each archive on its own, not the
  // two together.
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) {
      return zip_failure(zip_get_error(archive.get()));
    }
    // Links are refused before their names are even looked at.
    if (is_symbolic_link(archive.get(), index)) return failure(Kind::SymbolicLink);
    const char* decoded_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (decoded_name == nullptr) return zip_failure(zip_get_error(archive.get()));
    const std::string_view name(decoded_name);
    auto components = safe_entry_components(name);
    if (!components) return failure(Kind::UnsafePath);

    // An entry without a valid size counts as 0 bytes, so copy_entry refuses any data it yields as
    // longer than declared.
    const std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // The overflow is checked before the addition, so total never wraps around to pass the limit
    // check.
    if (declared > UINT64_MAX - total) return failure(Kind::ExtractedSizeOverflow);
    total += declared;
    if (total > kMaxExtractedBytes) return failure(Kind::ExtractionLimit);

    // Directory entries only create folders; their declared size still counts toward the total.
    const bool directory = name.ends_with('/') || name.ends_with('\\');
    if (directory) {
      auto folder = open_folders(staging, *components);
      if (!folder) return std::unexpected(folder.error());
      continue;
    }
    // safe_entry_components never returns an empty list, so size() - 1 cannot wrap.
    const std::span<const std::string> parents(components->data(), components->size() - 1);
    auto folder = open_folders(staging, parents);
    if (!folder) return std::unexpected(folder.error());
    const bool server_at_root = parents.empty() && components->back() == kLlamaServerFileName;
    auto out = platform::create_new_file_at(*folder, components->back(),
                                            entry_file_mode(archive.get(), index, server_at_root));
    if (!out) return std::unexpected(RuntimeInstallError{.kind = Kind::EntryNotCreated, .error_code = out.error().code});
    if (auto copied = copy_entry(archive.get(), index, declared, *out); !copied) return copied;
    // The file is synced before it is closed, so its bytes are on disk before the server is hashed
    // and the folder moved.
    if (auto synced = out->sync(); !synced) return io_failure(synced.error());
    if (auto closed = out->close(); !closed) return io_failure(closed.error());
  }
  return {};
}

}  // namespace

// One descriptor per runtime artifact, in manifest order; install_runtime pairs archives[i] with
// descriptors[i].
std::vector<RuntimeArchiveDescriptor> runtime_archive_descriptors(const ProvisioningConfig& config) {
  std::vector<RuntimeArchiveDescriptor> out;
  for (const auto& artifact : config.manifest.runtime.artifacts) out.push_back({artifact.bytes, artifact.sha256});
  return out;
}

// Splits an entry name into the folder and file names to create under staging, or returns nothing
// when any part is unsafe.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name) {
  constexpr std::nullopt_t unsafe = std::nullopt;
  if (!text::is_valid_utf8(name)) return unsafe;
  // A leading separator is a root (or the start of a UNC name).
  if (name.empty() || name.front() == '/' || name.front() == '\\') return unsafe;
  std::vector<std::string> components;
  std::size_t start = 0;
  bool first = true;
  // The <= lets the part after the last separator be read; for "a/b/" this gives a and b, then an
  // empty part at the end, and the loop stops once start passes the size.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;  // repeated or trailing separators
    // A leading "." is refused while later ones are skipped: "./a" fails, and "a/./b" gives a and
    // b.
    if (component == ".") {
      if (first) return unsafe;
      continue;
    }
    first = false;
    // ".." is refused in any position, so no entry can reach outside the staging folder.
    if (component == ".." || !is_safe_component(component)) return unsafe;
    components.emplace_back(component);
  }
  if (components.empty()) return unsafe;
  return components;
}

std::expected<std::string, RuntimeInstallError> run_runtime_probe(const ProvisioningConfig& config,
                                                                  const std::filesystem::path& executable,
                                                                  std::string_view argument) {
  // A failed query becomes a Probe error that records which argument was run.
  auto output = run_server_query(config, executable, argument);
  if (output) return std::move(*output);
  return std::unexpected(
      RuntimeInstallError{.kind = Kind::Probe, .argument = std::string(argument), .query = output.error()});
}

namespace {

// Digest, version markers and help markers of one server file: true when all pass.
std::expected<bool, RuntimeInstallError> server_passes(const ProvisioningConfig& config,
                                                       const std::filesystem::path& server) {
  // The digest is checked first, so a server file with a different digest is never executed.
  auto digest = sha256_of_file(server, kRuntimeHashBuffer);
  if (!digest) return io_failure(digest.error());
  // A mismatch is a result of false, not an error; install_runtime then moves the folder aside.
  if (!digests_equal_ignoring_case(*digest, config.llama_server_sha256)) return false;
  auto version = run_runtime_probe(config, server, "--version");
  if (!version) return std::unexpected(version.error());
  if (!contains_all(*version, kVersionMarkers)) return false;
  auto help = run_runtime_probe(config, server, "--help");
  if (!help) return std::unexpected(help.error());
  return contains_all(*help, kHelpMarkers);
}

// The leading dot plus ".invalid-" differs from the staging prefix, so remove_abandoned_staging
// never touches quarantined folders.
std::string quarantine_name() { return "." + std::string(kRuntimeDirectoryName) + ".invalid-" + to_decimal(now_unix_nanos()); }

std::string staging_prefix() { return "." + std::string(kRuntimeDirectoryName) + ".staging-"; }

// The process id comes first so staging_owner can read it back; the time separates runs of the
// same process.
std::string staging_name() {
  return staging_prefix() + std::to_string(platform::current_process_id()) + "-" + to_decimal(now_unix_nanos());
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in a staging folder's name ("{prefix}{pid}-{nanos}", both
// decimal, the id without leading zeros); none when the name is not one.
std::optional<long> staging_owner(std::string_view name) {
  const std::string prefix = staging_prefix();
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash);
  // ".{dir}.staging-1234-5678" gives 1234; a leading zero as in "01-5", or a non-digit in either
  // part, gives none.
  if (!all_digits(pid) || pid.front() == '0' || !all_digits(name.substr(dash + 1))) return std::nullopt;
  long owner = 0;
  // Only a number too large for long fails here; one beyond the system's ids counts as running.
  if (std::from_chars(pid.data(), pid.data() + pid.size(), owner).ec != std::errc()) return std::nullopt;
  return owner;
}

// Removes the staging folders of installations whose process has ended (a
// run killed while unpacking). A folder whose process id is in use is kept,
// even when the id now belongs to another process; quarantined installations
// are not staging folders and stay. Best effort, as the removal after a failure.
void remove_abandoned_staging(const std::filesystem::path& parent) {
  auto names = platform::subfolder_names(parent);
  if (!names) return;
  for (const auto& name : *names) {
    const auto owner = staging_owner(name);
    // A failed removal is ignored; the folder is tried again on the next install.
    if (owner && !platform::process_may_be_running(*owner)) (void)platform::remove_tree(parent / name);
  }
}

}  // namespace

std::expected<bool, RuntimeInstallError> verify_installed_runtime(const ProvisioningConfig& config,
                                                                  const ProductPaths& paths) {
  const auto server = paths.runtime_directory / kLlamaServerFileName;
  auto entry = platform::inspect_entry(server);
  // A missing or non-regular server is a plain failure (false), so install_runtime moves the
  // folder aside rather than stopping.
  if (!entry || entry->kind != platform::EntryKind::Regular) return false;
  return server_passes(config, server);
}

std::expected<void, RuntimeInstallError> extract_runtime_archives(const ProvisioningConfig& config,
                                                                  const std::vector<std::filesystem::path>& archives,
                                                                  const std::filesystem::path& staging,
                                                                  const ProductPaths& paths) {
  {
    // The handle is scoped so it is closed before the staging folder is verified and moved.
    auto root = platform::open_directory(staging);
    if (!root) return io_failure(root.error());
    for (const auto& archive : archives) {
      // Both archives unpack into the same tree in order, and the first failure stops the
      // extraction.
      if (auto done = extract_one_archive(archive, *root); !done) return done;
    }
  }
  // The server must sit at the top of the unpacked tree.
  const auto server = staging / kLlamaServerFileName;
  auto entry = platform::inspect_entry(server);
  if (!entry || entry->kind != platform::EntryKind::Regular) {
    return failure(Kind::ServerMissing);
  }
  auto digest = sha256_of_file(server, kRuntimeHashBuffer);
  if (!digest) return io_failure(digest.error());
  if (!digests_equal_ignoring_case(*digest, config.llama_server_sha256)) {
    return failure(Kind::ServerDigest);
  }
  auto version = run_runtime_probe(config, server, "--version");
  if (!version) return std::unexpected(version.error());
  auto help = run_runtime_probe(config, server, "--help");
  if (!help) return std::unexpected(help.error());
  // Unlike server_passes, both probes run before either output is checked, and a miss is reported
  // as Capabilities.
  if (!contains_all(*version, kVersionMarkers) || !contains_all(*help, kHelpMarkers)) {
    return failure(Kind::Capabilities);
  }
  // No replacement: if anything has appeared at the destination since it was cleared, the move
  // fails instead of overwriting it.
  if (auto moved = platform::move_directory_no_replace(staging, paths.runtime_directory); !moved) {
    return io_failure(moved.error());
  }
  return {};
}

std::expected<void, RuntimeInstallError> install_runtime(const ProvisioningConfig& config, const ProductPaths& paths,
                                                         const std::vector<std::filesystem::path>& archives) {
  const auto destination_parent = paths.runtime_directory.parent_path();
  if (!destination_parent.empty()) remove_abandoned_staging(destination_parent);
  // Anything present, even a plain file, goes through verification; when it fails, it is moved to
  // a quarantine name rather than deleted.
  if (auto existing = platform::inspect_entry(paths.runtime_directory);
      existing && existing->kind != platform::EntryKind::Missing) {
    auto passes = verify_installed_runtime(config, paths);
    if (!passes) return std::unexpected(passes.error());
    // A passing installation returns at once, without looking at the archives or their count.
    if (*passes) return {};
    if (destination_parent.empty()) return failure(Kind::NoDestinationParent);
    if (auto moved = platform::move_directory_no_replace(paths.runtime_directory, destination_parent / quarantine_name());
        !moved) {
      return io_failure(moved.error());
    }
  }
  if (archives.size() != 2) return failure(Kind::ArchiveCount);
  auto downloads = platform::canonical_path(paths.runtime_downloads_directory);
  if (!downloads) return io_failure(downloads.error());
  const auto descriptors = runtime_archive_descriptors(config);
  for (std::size_t i = 0; i < archives.size(); ++i) {
    auto canonical = platform::canonical_path(archives[i]);
    if (!canonical) return io_failure(canonical.error());
    auto status = platform::status_of(*canonical);
    // Comparing canonical parents requires each archive to lie directly in the downloads folder
    // once links are resolved.
    if (canonical->parent_path() != *downloads || !status || !status->regular) {
      return failure(Kind::ArchiveOutsideWorkspace);
    }
    // The index check covers a manifest that lists fewer artifacts than the two archives.
    if (i >= descriptors.size() || status->size != descriptors[i].bytes) {
      return failure(Kind::ArchiveSize);
    }
    auto digest = sha256_of_file(*canonical, kRuntimeHashBuffer);
    if (!digest) return io_failure(digest.error());
    if (!digests_equal_ignoring_case(*digest, descriptors[i].sha256)) {
      return failure(Kind::ArchiveDigest);
    }
  }
  if (destination_parent.empty()) return failure(Kind::NoDestinationParent);
  if (auto made = platform::create_directories(destination_parent); !made) return io_failure(made.error());
  const auto staging = destination_parent / staging_name();
  // Created 0700, so the unpacked tree stays private until it is moved into place.
  if (auto made = platform::make_directory(staging, 0700); !made) return io_failure(made.error());
  auto extracted = extract_runtime_archives(config, archives, staging, paths);
  // Removal is best effort; the original extraction error is what gets returned.
  if (!extracted) (void)platform::remove_tree(staging);
  return extracted;
}

}  // namespace tolmak::provisioning
