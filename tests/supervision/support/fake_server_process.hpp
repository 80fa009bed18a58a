// Test helpers that run build/fake-llama-server as a real process: a layout
// with the program copied in as llama-server.exe next to a model file, and
// a started server that is killed and reaped when its owner goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolmak::supervision::testing {

// The stand-in as built.
std::filesystem::path fake_server_program();

// Writes `scenario_json` to `path` for TOLMAK_FAKE_LLAMA_SCENARIO.
void write_scenario(const std::filesystem::path& path, const std::string& scenario_json);

class ServerProcess {
 public:
  // Starts `program` with `args` in the current environment.
  ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (at most 5 s) until something listens on 127.0.0.1:port or 0.0.0.0:port.
  bool wait_listening(std::uint16_t port) const;
  // SIGKILL and reap.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace tolmak::supervision::testing
