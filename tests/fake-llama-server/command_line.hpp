// The command-line face of the fake: the three queries and the options of
// serve mode, as the real llama-server takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace fake_llama {

struct ServeOptions {
  std::string model;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;
  std::string alias;
  std::uint32_t ctx_size = 0;
  std::uint32_t parallel = 1;
  bool metrics = false;
};

// --version, --help or --list-devices as the only argument: answers and
// returns the exit status; otherwise nullopt.
std::optional<int> run_query(const std::vector<std::string>& args, const Scenario& scenario);

// Parses serve-mode options; an unknown option or a missing value is
// reported on standard error and gives nullopt.
std::optional<ServeOptions> parse_serve_options(const std::vector<std::string>& args);

}  // namespace fake_llama
