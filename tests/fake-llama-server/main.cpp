// fake-llama-server: this project's stand-in for llama-server in tests. A
// real program (so /proc/PID/exe names it), copied into test layouts as
// llama-server.exe. Answers --version, --help and --list-devices, or serves
// with the launch options; TOLMAK_FAKE_LLAMA_SCENARIO bends its behaviour
// (see scenario.hpp). With --script or --log it answers chat completions for
// the gateway's end-to-end tests instead (see script_mode.hpp).
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command_line.hpp"
#include "scenario.hpp"
#include "script_mode.hpp"
#include "serve_mode.hpp"

namespace {

void log_start(const fake_llama::Scenario& scenario, const std::vector<std::string>& argv) {
  if (scenario.start_log.empty()) return;
  std::ofstream out(scenario.start_log, std::ios::app | std::ios::binary);
  out << nlohmann::json{{"pid", ::getpid()}, {"argv", argv}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
      << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv, argv + argc);
  const std::vector<std::string> args(all.begin() + 1, all.end());
  if (fake_llama::wants_script_mode(args)) return fake_llama::run_script_mode(args);
  const fake_llama::Scenario scenario = fake_llama::load_scenario();
  log_start(scenario, all);
  if (auto status = fake_llama::run_query(args, scenario)) return *status;
  auto options = fake_llama::parse_serve_options(args);
  if (!options) return 1;
  return fake_llama::serve(*options, scenario);
}
