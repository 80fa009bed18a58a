// Read-only HTTP probes of the local server at 127.0.0.1:<runtime port>.
// Each call builds its own connection: 2 seconds for the whole exchange,
// redirects are answers, every status is an answer, bodies are read only when
// shorter than 64 KiB and valid UTF-8. No probe reports an error; failures
// fold into the result. Safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolmak::supervision {

inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
// Bodies must be shorter than 64 KiB.
inline constexpr std::size_t kProbeBodyLimit = 65535;

enum class EngineState { Online, Offline };

struct ModelIdProbe {
  std::vector<std::string> model_ids;  // at most 16, in answer order
  bool failed = false;                 // transport failure or a status other than 200
};

struct RuntimeEndpointReply {
  std::uint16_t status = 0;
  std::string body;
};

// {"state":"online"} / {"state":"offline"}
json::Ordered to_json(EngineState engine);

// Online exactly when GET /health answers 200; the body is not read.
EngineState probe_runtime_health(std::uint16_t port);
// GET /v1/models: failed on a transport failure or a status other than 200;
// a 200 whose body is unreadable, not JSON or without `data` gives no ids.
ModelIdProbe probe_runtime_models(std::uint16_t port);
// GET `path` (starting with '/'): the status and body of any answer; absent on
// a transport failure or an unreadable body.
std::optional<RuntimeEndpointReply> get_runtime_endpoint(std::uint16_t port, std::string_view path);

}  // namespace tolmak::supervision
