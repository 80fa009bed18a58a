// What a test asks of one fake-llama-server run, read from the JSON file
// named by TOLMAK_FAKE_LLAMA_SCENARIO (absent: an obliging server). Every
// member is optional:
//   versionExit, helpExit, listDevicesExit   exit status of the three queries
//   hangQueries        ["--version", "--help", "--list-devices"]: never end
//   helpOnStderr       help text on standard error instead of standard output
//   helpUpperCase      help text in upper case
//   helpOmit           option texts whose help lines are left out
//   versionText        the version line (versionHex: its bytes in hex); devices: the device lines
//   loadMs             /health answers 503 this long after binding (200 ms)
//   exitAfterMs with exitCode or exitSignal: end the server that way
//   hangServe          accept connections but never answer
//   healthGarbage      answer /health with bytes that are not HTTP
//   modelIds           ids listed by /v1/models (default: the alias)
//   metricsStatus, metricsText, slotsStatus, slotsBody: replace those answers
//   output             [{"stream":"stdout"|"stderr", "when":"beforeBind"|"afterBind",
//                        "text": "...", "hex": "ff0a", "repeat": N}]
//   startLog           file that gets one {"pid":..,"argv":[..]} line per start
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

struct OutputBurst {
  bool to_stderr = false;
  bool after_bind = false;
  std::string bytes;
  std::uint64_t repeat = 1;
};

struct Scenario {
  int version_exit = 0;
  int help_exit = 0;
  int list_devices_exit = 0;
  std::vector<std::string> hang_queries;
  bool help_on_stderr = false;
  bool help_upper_case = false;
  std::vector<std::string> help_omit;
  std::string version_text = "version: 0.1.0-dev (build 10448, commit ad1de39e0)";
  std::vector<std::string> devices = {"  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23889 MiB free)"};
  std::uint64_t load_ms = 200;
  std::optional<std::uint64_t> exit_after_ms;
  int exit_code = 0;
  int exit_signal = 0;
  bool hang_serve = false;
  bool health_garbage = false;
  std::optional<std::vector<std::string>> model_ids;
  std::optional<int> metrics_status;
  std::optional<std::string> metrics_text;
  std::optional<int> slots_status;
  std::optional<std::string> slots_body;
  std::vector<OutputBurst> output;
  std::string start_log;
};

// The scenario of this run; a bad file ends the program with status 3.
Scenario load_scenario();

void write_bursts(const Scenario& scenario, bool after_bind);

}  // namespace fake_llama
