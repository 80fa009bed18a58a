// Serve mode: binds host:port, reports loading on /health for a while, then
// answers /health, /v1/models, /metrics and /slots as a loaded llama-server.
#pragma once

#include "command_line.hpp"
#include "scenario.hpp"

namespace fake_llama {

// Runs until killed (or until the scenario ends it); returns the exit status.
int serve(const ServeOptions& options, const Scenario& scenario);

}  // namespace fake_llama
