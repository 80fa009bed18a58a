// Why installing the runtime, or checking an installed one, failed. Callers
// act on the kind; the other fields are for describe() (the English texts of
// the installation) and for tests, never for decisions.
#pragma once

#include <string>

#include "provisioning/server_query.hpp"

namespace tolmak::provisioning {

struct RuntimeInstallError {
  enum class Kind {
    NoDestinationParent,      // the runtime folder has no parent
    ArchiveCount,             // not exactly two archives
    ArchiveOutsideWorkspace,  // not a regular file directly in the runtime downloads folder
    ArchiveSize,              // size differs from the fixed one
    ArchiveDigest,            // SHA-256 differs from the fixed one
    ArchiveNotAbsoluteFile,   // the path handed to extraction
    ArchiveMalformed,         // zip_code (and error_code): the archive's bytes are no ZIP we unpack
    ArchiveReadFailed,        // zip_code (and error_code): the system failed under the ZIP reader
    TooManyEntries,
    SymbolicLink,
    UnsafePath,
    ExtractedSizeOverflow,
    ExtractionLimit,
    EntryNotCreated,          // error_code: the entry's file could not be made new (a duplicate, mostly)
    EntryLongerThanDeclared,  // the entry's data runs past its declared size
    ServerMissing,            // no llama-server.exe at the root of the unpacked tree
    ServerDigest,             // the unpacked server is not the fixed one
    Probe,                    // argument, query: a run of the server failed
    Capabilities,             // the server's version or help lacks a marker
    Io,                       // error_code, operation: a file system step failed
  };
  Kind kind = Kind::Io;
  int error_code = 0;      // errno, where the system failed (zlib's code for a zlib failure)
  int zip_code = 0;        // the ZIP reader's error (ZIP_ER_*)
  std::string operation;   // Io: "open", "rename", ...
  std::string argument;    // Probe: "--version" or "--help"
  ServerQueryFailure query{ServerQueryFailure::Kind::Exited};
};

// The installation's English text, for example "runtime archive contains an
// unsafe path", "duplicate or invalid archive entry: File exists" or the ZIP
// reader's own text ("CRC error").
std::string describe(const RuntimeInstallError& error);

}  // namespace tolmak::provisioning
