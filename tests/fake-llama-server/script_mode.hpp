// Script mode of the fake: a loaded llama-server that answers chat
// completions, for the gateway's end-to-end tests. Chosen when the command
// line holds --script or --log:
//   --port P --host H --alias MODEL --script FILE --log FILE
// Without a matching scripted route it answers as the real server does:
// /health, /v1/models, the CORS preflight, and /v1/chat/completions built
// from the request (text, or a call of the forced tool; streamed with a
// usage chunk when the request asks for it). One request per connection.
//
// The script, a JSON object (every member optional):
//   text        the assistant's text (default "Hello from the local runtime.")
//   usage       {"prompt_tokens": N, "completion_tokens": N}
//   routes      [{ "method", "path", "times": N (only the first N matches),
//                  "status", "headers": {..}, "body": "..." | "sse": ["line", ..]
//                  (each line sent as "line\n\n"), "chunked": bool,
//                  "declaredLength": N (a Content-Length that may lie),
//                  "delayMs": N (before the head), "trickleMs": N (between
//                  body pieces), "hang": bool (never answer), "reset": bool
//                  (reset the connection after the head) }]
// The log gets one JSON line per request: method, target, headers (names in
// lower case) and body.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

// True when `args` ask for script mode.
bool wants_script_mode(const std::vector<std::string>& args);

// Runs until killed; returns the exit status when it cannot start.
int run_script_mode(const std::vector<std::string>& args);

}  // namespace fake_llama
