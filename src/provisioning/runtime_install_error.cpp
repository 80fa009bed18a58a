/*
 * Turns a RuntimeInstallError into the English text of the installation. Most kinds map to a fixed
 * sentence. The two ZIP kinds are worded by the ZIP reader itself from the stored ZIP and system
 * codes, and probe failures are worded from the query's own failure kind and the argument that was
 * run.
 */
#include "provisioning/runtime_install_error.hpp"

#include <zip.h>

#include <cerrno>

#include "platform/file_io.hpp"

namespace tolmak::provisioning {
namespace {

// Builds a short-lived libzip error object from the stored codes so that libzip formats its own
// message, which can include the system text for system_code. The text is copied into a
// std::string before zip_error_fini, because fini releases any string the library made.
std::string zip_text(int zip_code, int system_code) {
  zip_error_t error;
  zip_error_init(&error);
  zip_error_set(&error, zip_code, system_code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Only a timeout or oversized output names the probe argument. Signalled and Exited fall through
// to the shared generic sentence, which leaves out the signal number and the exit code.
std::string probe_text(const RuntimeInstallError& e) {
  using Kind = ServerQueryFailure::Kind;
  switch (e.query.kind) {
    case Kind::TimedOut: return "runtime probe " + e.argument + " timed out";
    case Kind::OutputTooLarge: return "runtime probe " + e.argument + " produced too much output";
    // When the spawn left no errno (value 0), ENOEXEC is used instead, so the text always names a
    // failure.
    case Kind::NotStarted: return platform::error_text(e.query.value != 0 ? e.query.value : ENOEXEC);
    case Kind::Signalled:
    case Kind::Exited: break;
  }
  return "runtime probe " + e.argument + " failed";
}

}  // namespace

// Every enumerator returns inside the switch, so the empty string after it is reached only for a
// Kind value outside the enumeration.
std::string describe(const RuntimeInstallError& e) {
  using Kind = RuntimeInstallError::Kind;
  switch (e.kind) {
    case Kind::NoDestinationParent: return "runtime destination has no parent";
    case Kind::ArchiveCount: return "runtime installation requires exactly two fixed archives";
    case Kind::ArchiveOutsideWorkspace: return "runtime archive is outside the fixed product workspace";
    case Kind::ArchiveSize: return "runtime archive size does not match the fixed manifest";
    case Kind::ArchiveDigest: return "runtime archive SHA-256 does not match the fixed manifest";
    case Kind::ArchiveNotAbsoluteFile: return "runtime archive must be an absolute regular file";
    case Kind::ArchiveMalformed:
    case Kind::ArchiveReadFailed: return zip_text(e.zip_code, e.error_code);
    case Kind::TooManyEntries: return "runtime archive contains too many entries";
    case Kind::SymbolicLink: return "runtime archive contains a symbolic link";
    case Kind::UnsafePath: return "runtime archive contains an unsafe path";
    case Kind::ExtractedSizeOverflow: return "runtime archive extracted size overflowed";
    case Kind::ExtractionLimit: return "runtime archive exceeds the extraction size limit";
    case Kind::EntryNotCreated: return "duplicate or invalid archive entry: " + platform::error_text(e.error_code);
    case Kind::EntryLongerThanDeclared: return "duplicate or invalid archive entry: data beyond the declared size";
    case Kind::ServerMissing: return "runtime archive did not contain llama-server.exe at its root";
    case Kind::ServerDigest: return "installed llama-server SHA-256 does not match the fixed runtime";
    case Kind::Probe: return probe_text(e);
    case Kind::Capabilities: return "runtime version or required help capabilities do not match";
    case Kind::Io: return platform::error_text(e.error_code);
  }
  return {};
}

}  // namespace tolmak::provisioning
