/*
 * Runs the fake server program from TOLMAK_BINARY_DIR as a real child process for tests.
 * ServerProcess starts it with posix_spawn in the current environment, with stdout and stderr sent
 * to /dev/null. It ends the child with SIGKILL and reaps it, either when kill is called or when
 * the object is destroyed. wait_listening polls loopback TCP connects until the child accepts one
 * or 5 s pass.
 */
#include "supervision/support/fake_server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace tolmak::supervision::testing {

std::filesystem::path fake_server_program() { return std::filesystem::path(TOLMAK_BINARY_DIR) / "fake-llama-server"; }

void write_scenario(const std::filesystem::path& path, const std::string& scenario_json) {
  std::ofstream(path, std::ios::binary) << scenario_json;
}

ServerProcess::ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so `all` must stay alive and unresized until
  // posix_spawn has been called.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A failed spawn leaves pid_ at -1, which turns kill into a no-op.
  if (::posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ServerProcess::~ServerProcess() { kill(); }

void ServerProcess::kill() {
  // This guard lets kill run more than once: the destructor after an explicit kill does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ServerProcess::wait_listening(std::uint16_t port) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect succeeds only once something listens on the loopback port. Each attempt uses a
    // fresh socket that is closed whatever the result, with a 10 ms pause between tries.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tolmak::supervision::testing
