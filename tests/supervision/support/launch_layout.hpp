// A data directory for launch tests: the stand-in server copied in as
// llama-server.exe, a model, the product's plan on an unused port, the record
// and audit paths under config/, and a scenario whose start log lists every
// run of the stand-in.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/support/fixed_data_base.hpp"
#include "platform/support/process_watch.hpp"
#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"
#include "support/scripted_http_server.hpp"
#include "supervision/managed_record.hpp"
#include "supervision/support/fake_server_process.hpp"
#include "supervision/support/launch_fixtures.hpp"

namespace tolmak::supervision::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The audit log's messages, stamps removed.
inline std::vector<std::string> audit_messages(const std::filesystem::path& audit) {
  std::vector<std::string> messages;
  std::istringstream in(read_text(audit));
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find(' ') + 1));
  return messages;
}

using platform::testing::ends_within;

inline bool process_gone(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  return platform::testing::process_gone(static_cast<pid_t>(pid), limit);
}

// Whether `child` has ended within `limit`; a failed query counts as not.
inline bool child_exited(RuntimeChild& child, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto exit = child.poll_exit();
    if (exit && *exit) return true;
    if (!exit || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Holds 127.0.0.1:port with a listener that never answers, until destroyed.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier servers' connections may linger
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

class LaunchLayout {
 public:
  LaunchLayout() {
    std::filesystem::create_directories(data() / "rt");
    std::filesystem::copy_file(fake_server_program(), exe());
    std::ofstream(model()) << "GGUF";
    port = tolmak::testing::ScriptedHttpServer::unused_port();
    plan = *plan_launch(product_request(exe(), model(), port));
    set_scenario("{}");
  }

  // The per-user data base whose product data directory is data().
  std::filesystem::path base() const { return dir.path(); }
  platform::AppDataBaseSource data_base() const { return platform::testing::fixed_data_base(base()); }
  std::filesystem::path data() const { return dir.path() / "TolmakLocalGateway"; }
  std::filesystem::path exe() const { return data() / "rt" / "llama-server.exe"; }
  std::filesystem::path model() const { return data() / "m.gguf"; }
  std::filesystem::path record() const { return data() / "config" / "managed-runtime.v1.json"; }
  std::filesystem::path audit() const { return data() / "config" / "managed-runtime.v1.audit.log"; }
  std::filesystem::path lock() const { return data() / "config" / "managed-runtime.v1.launch.lock"; }
  std::filesystem::path start_log() const { return dir.path() / "starts.jsonl"; }

  // `members` is a JSON object; the start log is added to it.
  void set_scenario(const std::string& members) {
    auto scenario = nlohmann::json::parse(members);
    scenario["startLog"] = start_log().string();
    write_scenario(dir.path() / "scenario.json", scenario.dump());
    env.set("TOLMAK_FAKE_LLAMA_SCENARIO", (dir.path() / "scenario.json").string());
  }

  // The serving runs of the stand-in so far (queries left out): pid and argv.
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> serve_starts() const {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> starts;
    std::istringstream in(read_text(start_log()));
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      auto argv = entry["argv"].get<std::vector<std::string>>();
      if (argv.size() > 2) starts.emplace_back(entry["pid"].get<std::uint32_t>(), std::move(argv));
    }
    return starts;
  }

  // serve_starts() once it lists at least `count` runs (a started server
  // writes its line a moment after the launch returns), or after 5 s.
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> wait_serve_starts(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto starts = serve_starts();
    while (starts.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      starts = serve_starts();
    }
    return starts;
  }

  ManagedServerState open_state() const { return *open_managed_server_state(record(), audit()); }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::uint16_t port = 0;
  LaunchPlan plan;
};

}  // namespace tolmak::supervision::testing
