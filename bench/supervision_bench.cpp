// Runtime supervision figures: local_runtime_status against a running
// fake-llama-server (p50/p99), the port-owner lookup with 2,000 extra sockets
// open, and the drain's throughput on output that matches no error rule.
// Usage: supervision-bench [path of fake-llama-server]. Prints; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_dir.hpp"
#include "platform/loopback_listeners.hpp"
#include "supervision/diagnostic_log.hpp"
#include "supervision/runtime_status.hpp"

// posix_spawn below takes this to hand the bench's own environment to the server.
extern char** environ;

namespace {

using namespace tolmak;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Kernel-chosen loopback port: bind with port zero, read the number back, close.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Truncated index q * (n - 1): for 500 samples, p50 is index 249 and p99 is index 494; for 100
// samples, they are 49 and 98.
void percentiles(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  std::printf("%-44s p50 %8.3f ms  p99 %8.3f ms  (%zu runs)\n", what, at(0.5), at(0.99), samples.size());
}

// Starts the fake server directly and waits up to 10 s for probe_runtime_health to report Online.
// It prints one status as compact JSON, then times 500 status calls against the server.
void bench_status(const std::string& fake) {
  const std::uint16_t port = free_port();
  const auto model = std::filesystem::temp_directory_path() / "supervision-bench.gguf";
  std::ofstream(model) << "GGUF";
  std::vector<std::string> args = {fake, "--model", model.string(), "--port", std::to_string(port), "--alias",
                                   "tolmak3.8-27b", "--parallel", "2", "--metrics"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the server's standard output goes to /dev/null; its standard error stays shared with the
  // bench.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, fake.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::printf("cannot start %s\n", fake.c_str());
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  supervision::LocalRuntimeSupervisor supervisor(supervision::SupervisionSettings{port, std::chrono::milliseconds(5000)});
  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  while (supervision::probe_runtime_health(port) != supervision::EngineState::Online && Clock::now() < ready_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%s\n", json::dump_compact(supervision::to_json(supervision::local_runtime_status(supervisor, platform::local_app_data_base))).c_str());
  std::vector<double> samples;
  for (int i = 0; i < 500; ++i) {
    const auto start = Clock::now();
    (void)supervision::local_runtime_status(supervisor, platform::local_app_data_base);
    samples.push_back(ms_since(start));
  }
  percentiles("local_runtime_status online (4 requests)", samples);

  // 2,000 more listening sockets of our own on the table and in /proc/self/fd.
  std::vector<int> sockets;
  // Sockets bound to port zero and listening; any that fail are skipped, so the printed count may
  // be below 2,000. SOCK_CLOEXEC keeps them out of processes started later.
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) sockets.push_back(fd);
  }
  // The owner lookup is timed twice: once with the server's pid as the only hint, and once with an
  // empty hint list.
  for (const bool known : {true, false}) {
    samples.clear();
    const std::uint32_t hint[] = {static_cast<std::uint32_t>(pid)};
    for (int i = 0; i < 100; ++i) {
      const auto start = Clock::now();
      (void)platform::find_loopback_listener(port, known ? std::span<const std::uint32_t>(hint)
                                                         : std::span<const std::uint32_t>());
      samples.push_back(ms_since(start));
    }
    std::printf("[%zu sockets] ", sockets.size());
    percentiles(known ? "owner lookup, owner pid known" : "owner lookup, every process searched", samples);
  }
  // Cleanup closes the extra sockets, kills and reaps the server, and removes the model file.
  for (int fd : sockets) ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove(model);
}

// Feeds 256 copies of a chunk of whole log lines, just over 1 MiB, through a pipe to
// drain_runtime_output.
void bench_drain() {
  const std::string line = "llama_model_loader: - kv  12:  general.name str = Tolmak3.8 27B Instruct\n";
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  const std::size_t rounds = 256;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The clock starts before the writer thread, so the figure covers the whole transfer up to the
  // join.
  const auto start = Clock::now();
  std::thread writer([&, fd = fds[1]] {
    for (std::size_t r = 0; r < rounds; ++r) {
      std::size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        // A failed or zero write abandons the rest of this chunk and goes on to the next round.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  // The writer closing its end after the last round is what gives the reader end of input.
  supervision::drain_runtime_output(std::nullopt, platform::FileHandle(fds[0]));
  writer.join();
  const double seconds = ms_since(start) / 1000.0;
  // MB/s divides by 10^6, while the size shown is shifted right by 20 and counts whole MiB, so 256
  // chunks slightly over 1 MiB each show as 256.
  std::printf("%-44s %8.1f MB/s (%zu MB)\n", "drain, output matching no rule",
              static_cast<double>(chunk.size() * rounds) / 1e6 / seconds, chunk.size() * rounds >> 20);
}

}  // namespace

int main(int argc, char** argv) {
  // Default path: two directories up from this program's own directory.
  std::string fake = argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path().parent_path() / "fake-llama-server").string();
  bench_status(fake);
  bench_drain();
  return 0;
}
