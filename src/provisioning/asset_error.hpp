// Why an inspection of the runtime and model pair, or a hashing command,
// failed. Callers act on the kind; the other fields are for the command's
// English text (describe) and for tests, never for decisions.
#pragma once

#include <string>

#include "provisioning/gguf.hpp"
#include "provisioning/server_query.hpp"

namespace tolmak::provisioning {

struct AssetError {
  enum class Kind {
    PathNotAbsolute,     // label
    PathUnresolvable,    // label, error_code
    NotRegularFile,      // label
    ServerNameNotUtf8,
    NotLlamaServer,      // the runtime path names another program
    NoGgufExtension,
    NotGgufExtension,
    ServerQuery,         // argument, query
    GgufUnreadable,      // gguf
    ModelStatus,         // error_code: the model's metadata could not be read
    ServerHash,          // error_code
    GgufHash,            // error_code
  };
  Kind kind = Kind::PathNotAbsolute;
  std::string label;       // which path: "llama-server executable", "GGUF model"
  int error_code = 0;      // errno where the system failed
  std::string argument;    // the server's query argument ("--version", ...)
  ServerQueryFailure query{ServerQueryFailure::Kind::Exited};
  GgufError gguf;
};

// The command's text, for example "cannot resolve GGUF model path: No such
// file or directory" or "cannot hash GGUF: Input/output error".
std::string describe(const AssetError& error);

}  // namespace tolmak::provisioning
