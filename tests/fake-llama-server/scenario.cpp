/*
 * Builds the Scenario from the JSON file named by TOLMAK_FAKE_LLAMA_SCENARIO, keeping defaults
 * when the variable is unset or empty. Any unreadable file, non-object document, unknown member or
 * mistyped value ends the process with status 3 and a message. write_bursts later replays the
 * configured output bursts, choosing those for the phase before or after binding.
 */
#include "scenario.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fake_llama {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  std::cerr << "fake-llama-server: scenario: " << why << '\n';
  std::exit(3);
}

// Each pair of hex digits becomes one byte, so "0a" gives a newline. An odd length is refused.
std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) refuse("odd hex length");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> strings(const nlohmann::json& v) { return v.get<std::vector<std::string>>(); }

}  // namespace

Scenario load_scenario() {
  Scenario s;
  const char* path = ::getenv("TOLMAK_FAKE_LLAMA_SCENARIO");
  if (path == nullptr || *path == '\0') return s;
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(std::string("cannot read ") + path);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) refuse("not a JSON object");
  try {
    // nlohmann::json visits object members in sorted key order, so when both versionHex and
    // versionText are given, versionText is read last and wins.
    for (auto& [key, v] : j.items()) {
      if (key == "versionExit") s.version_exit = v.get<int>();
      else if (key == "helpExit") s.help_exit = v.get<int>();
      else if (key == "listDevicesExit") s.list_devices_exit = v.get<int>();
      else if (key == "hangQueries") s.hang_queries = strings(v);
      else if (key == "helpOnStderr") s.help_on_stderr = v.get<bool>();
      else if (key == "helpUpperCase") s.help_upper_case = v.get<bool>();
      else if (key == "helpOmit") s.help_omit = strings(v);
      else if (key == "versionText") s.version_text = v.get<std::string>();
      else if (key == "versionHex") s.version_text = from_hex(v.get<std::string>());
      else if (key == "devices") s.devices = strings(v);
      else if (key == "loadMs") s.load_ms = v.get<std::uint64_t>();
      else if (key == "exitAfterMs") s.exit_after_ms = v.get<std::uint64_t>();
      else if (key == "exitCode") s.exit_code = v.get<int>();
      else if (key == "exitSignal") s.exit_signal = v.get<int>();
      else if (key == "hangServe") s.hang_serve = v.get<bool>();
      else if (key == "healthGarbage") s.health_garbage = v.get<bool>();
      else if (key == "modelIds") s.model_ids = strings(v);
      else if (key == "metricsStatus") s.metrics_status = v.get<int>();
      else if (key == "metricsText") s.metrics_text = v.get<std::string>();
      else if (key == "slotsStatus") s.slots_status = v.get<int>();
      else if (key == "slotsBody") s.slots_body = v.get<std::string>();
      else if (key == "startLog") s.start_log = v.get<std::string>();
      else if (key == "output") {
        // stream defaults to stdout, when defaults to beforeBind and repeat to 1, and a repeat of
        // 0 writes nothing. The bytes are the text followed by the decoded hex.
        for (const auto& b : v) {
          OutputBurst burst;
          burst.to_stderr = b.value("stream", "stdout") == "stderr";
          burst.after_bind = b.value("when", "beforeBind") == "afterBind";
          burst.bytes = b.value("text", "") + from_hex(b.value("hex", ""));
          burst.repeat = b.value("repeat", std::uint64_t{1});
          s.output.push_back(std::move(burst));
        }
      } else {
        // Refusing unknown members makes a misspelt key fail loudly instead of being ignored.
        refuse("unknown member " + key);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    refuse(e.what());
  }
  return s;
}

// Only bursts for the given phase are written, in file order. Partial writes are resumed until
// each copy is complete.
void write_bursts(const Scenario& scenario, bool after_bind) {
  for (const OutputBurst& burst : scenario.output) {
    if (burst.after_bind != after_bind) continue;
    const int fd = burst.to_stderr ? 2 : 1;
    for (std::uint64_t i = 0; i < burst.repeat; ++i) {
      std::size_t done = 0;
      while (done < burst.bytes.size()) {
        const ssize_t n = ::write(fd, burst.bytes.data() + done, burst.bytes.size() - done);
        // A failed or zero-length write abandons this burst and all the bursts after it.
        if (n <= 0) return;  // the reader went away
        done += static_cast<std::size_t>(n);
      }
    }
  }
}

}  // namespace fake_llama
