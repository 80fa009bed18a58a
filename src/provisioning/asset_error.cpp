/*
 * Turns the failure records of asset inspection and server queries into the English lines a
 * command prints, choosing each text by the kind and filling in only the fields that kind carries.
 */
#include "provisioning/asset_error.hpp"

#include "platform/file_io.hpp"

namespace tolmak::provisioning {
namespace {

std::string describe_query(const std::string& arg, const ServerQueryFailure& failure) {
  using Kind = ServerQueryFailure::Kind;
  switch (failure.kind) {
    case Kind::TimedOut: return "cannot execute llama-server " + arg + ": timed out";
    case Kind::OutputTooLarge: return "cannot execute llama-server " + arg + ": output too large";
    case Kind::NotStarted:
      // With value 0 the fixed phrase "cannot start process" is used in place of the system error
      // text.
      return "cannot execute llama-server " + arg + ": " +
             (failure.value != 0 ? platform::error_text(failure.value) : std::string("cannot start process"));
    case Kind::Signalled: return "llama-server " + arg + " failed with status signal: " + std::to_string(failure.value);
    // Exited leaves the switch and shares the final line; for example arg "--version" with exit
    // status 1 gives "llama-server --version failed with status exit code: 1".
    case Kind::Exited: break;
  }
  return "llama-server " + arg + " failed with status exit code: " + std::to_string(failure.value);
}

}  // namespace

std::string describe(const AssetError& e) {
  using Kind = AssetError::Kind;
  switch (e.kind) {
    case Kind::PathNotAbsolute: return e.label + " path must be absolute";
    case Kind::PathUnresolvable: return "cannot resolve " + e.label + " path: " + platform::error_text(e.error_code);
    case Kind::NotRegularFile: return e.label + " path is not a regular file";
    case Kind::ServerNameNotUtf8: return "llama-server executable filename is not valid UTF-8";
    case Kind::NotLlamaServer: return "runtime must point directly to llama-server.exe";
    case Kind::NoGgufExtension: return "GGUF model has no valid filename extension";
    case Kind::NotGgufExtension: return "model must point directly to a .gguf file";
    case Kind::ServerQuery: return describe_query(e.argument, e.query);
    // GGUF read failures take their whole text from gguf_error_text, with no prefix added here.
    case Kind::GgufUnreadable: return gguf_error_text(e.gguf);
    case Kind::ModelStatus: return "cannot read GGUF metadata: " + platform::error_text(e.error_code);
    case Kind::ServerHash: return "cannot hash llama-server.exe: " + platform::error_text(e.error_code);
    case Kind::GgufHash: return "cannot hash GGUF: " + platform::error_text(e.error_code);
  }
  // Reached only for a Kind value outside the enumerators, which yields an empty text.
  return {};
}

}  // namespace tolmak::provisioning
