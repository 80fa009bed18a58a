// Launch figures against fake-llama-server: one full plan-and-launch attempt
// (plan checks, ownership, lock, bind test, capability probe, start, record,
// audit; the machine probe left out), the time from a server crash to its
// relaunch by the watchdog with a 1 s period, and from SIGKILL of the
// application to the end of its server. Usage: runtime-launch-bench [path of
// fake-llama-server]. Prints; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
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

#include "platform/supervised_process.hpp"
#include "supervision/runtime_watchdog.hpp"
#include "supervision/server_launch.hpp"

namespace {

using namespace tolmak;
using namespace tolmak::supervision;
using Clock = std::chrono::steady_clock;

// Elapsed milliseconds, as a fraction, on the steady clock, so changes to the system clock cannot
// distort a sample.
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Binding a loopback socket with sin_port left at zero makes the kernel pick an unused port;
// getsockname reads that number back, and closing the socket leaves it for the server under test
// to bind.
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

// A process counts as gone when its /proc stat cannot be read or its state letter is Z. The letter
// sits two characters after the last ')', because the command name in parentheses may itself hold
// ')'; in "4242 (llama-server.exe) Z 1 ..." it is the Z.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Sorts its own copy and picks by truncated index q * (n - 1): with 20 samples p50 is index 9 and
// p99 is index 18, so with the 5, 10 and 20 runs used here p99 is always the second-largest
// sample.
void percentiles(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  std::printf("%-46s p50 %8.2f ms  p99 %8.2f ms  (%zu runs)\n", what, at(0.5), at(0.99), samples.size());
}

// A product data directory with the stand-in as llama-server.exe and a model.
struct Layout {
  // Creates a fresh directory under /tmp and points XDG_DATA_HOME at it. It then places the fake
  // server at rt/llama-server.exe and a four-byte m.gguf in its TolmakLocalGateway directory;
  // every process started later inherits both environment changes.
  explicit Layout(const std::string& fake) {
    char pattern[] = "/tmp/runtime-launch-bench-XXXXXX";
    base = ::mkdtemp(pattern);
    data = base / "TolmakLocalGateway";
    std::filesystem::create_directories(data / "rt");
    std::filesystem::copy_file(fake, data / "rt" / "llama-server.exe");
    std::ofstream(data / "m.gguf") << "GGUF";
    ::setenv("XDG_DATA_HOME", base.c_str(), 1);
    ::setenv("TOLMAK_FAKE_LLAMA_SCENARIO", "", 1);
  }
  ~Layout() { std::filesystem::remove_all(base); }

  // Every capability flag is set true, as though the server accepted each option; only the port
  // differs from one call to the next.
  LaunchPlan plan(std::uint16_t port) const {
    LaunchRequest r;
    r.executable = data / "rt" / "llama-server.exe";
    r.model = data / "m.gguf";
    r.host = "127.0.0.1";
    r.alias = "tolmak3.8-27b";
    r.fit_minimum_context_size = 8192;
    r.gpu_layers = 999;
    r.port = port;
    r.parallel_slots = 2;
    r.uses_fit = r.uses_jinja = r.uses_flash_attention = r.uses_metrics = true;
    r.cache_type_k = r.cache_type_v = KvCacheType::Q4_0;
    for (bool* flag : {&r.capabilities.supports_host, &r.capabilities.supports_port, &r.capabilities.supports_alias,
                       &r.capabilities.supports_context, &r.capabilities.supports_fit,
                       &r.capabilities.supports_fit_context, &r.capabilities.supports_parallel,
                       &r.capabilities.supports_gpu_layers, &r.capabilities.supports_jinja,
                       &r.capabilities.supports_flash_attention, &r.capabilities.supports_no_webui,
                       &r.capabilities.supports_metrics, &r.capabilities.supports_cache_type_k,
                       &r.capabilities.supports_cache_type_v}) {
      *flag = true;
    }
    return *plan_launch(r);
  }

  std::filesystem::path base;
  std::filesystem::path data;
};

// Twenty attempts, each with freshly opened state in data/config; a failed launch prints its error
// kind and ends this bench with no figures.
void bench_launch(const Layout& layout) {
  std::vector<double> samples;
  for (int i = 0; i < 20; ++i) {
    auto state = open_managed_server_state(layout.data / "config" / "managed-runtime.v1.json",
                                           layout.data / "config" / "managed-runtime.v1.audit.log");
    const auto start = Clock::now();
    // free_port and plan_launch run as arguments evaluated after start, so each sample includes
    // them as well as the launch.
    auto launched = launch_managed_server(*state, layout.plan(free_port()));
    samples.push_back(ms_since(start));
    if (!launched) {
      std::printf("launch failed: %s\n", std::string(kind_name(launched.error().kind)).c_str());
      return;
    }
    // Dropping the job and deleting the record file lets the next round open state with no record
    // left behind.
    state->job.reset();
    std::filesystem::remove(state->record_path);
  }
  percentiles("plan and launch attempt (target < 1 s)", samples);
}

// The machine probe is replaced by fixed facts (32 << 30 and 24 << 30 bytes), and the plan seam
// returns one fixed plan, so each relaunch uses the same port and record file.
void bench_crash_to_relaunch(const Layout& layout) {
  const std::uint16_t port = free_port();
  auto supervisor = std::make_shared<LocalRuntimeSupervisor>(SupervisionSettings{port, std::chrono::seconds(1)});
  RuntimeWatchdogSeams seams;
  seams.probe_machine = [] { return MachineGateFacts{32ull << 30, {{"nvidia-smi", 24ull << 30}}}; };
  const LaunchPlan plan = layout.plan(port);
  seams.plan = [plan]() -> std::expected<LaunchPlan, RecoveryBlockedReason> { return plan; };
  spawn_runtime_watchdog(supervisor, seams);
  const auto record = layout.data / "config" / "managed-runtime.v1.json";
  // Takes the pid from the record text by finding "pid": and reading digits seven characters on,
  // just past that key; a missing file or key gives 0.
  const auto read_pid = [&record]() -> pid_t {
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto at = text.find("\"pid\": ");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 7);
  };
  std::vector<double> samples;
  pid_t pid = 0;
  // Each of five rounds waits up to 10 s for the Managed phase, kills the recorded server, then
  // polls every millisecond until the record names a different positive pid; a sample near 10 s
  // means no relaunch was seen.
  for (int i = 0; i < 5; ++i) {
    const auto wait_until = Clock::now() + std::chrono::seconds(10);
    while (read_supervision_phase(*supervisor) != SupervisionState::Managed && Clock::now() < wait_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = read_pid();
    if (pid <= 0) break;
    const auto start = Clock::now();
    ::kill(pid, SIGKILL);
    pid_t next = pid;
    while ((next == pid || next <= 0) && Clock::now() < start + std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      next = read_pid();
    }
    samples.push_back(ms_since(start));
  }
  if (!samples.empty()) percentiles("server crash to relaunch (1 s period)", samples);
  supervisor->open_jobs->kill_all();
}

// The application stands in as a forked child that starts a server from a
// thread that lives as long as it does, then sleeps.
void bench_application_kill(const Layout& layout) {
  std::vector<double> samples;
  for (int i = 0; i < 10; ++i) {
    int report[2];
    if (::pipe(report) != 0) return;
    const LaunchPlan plan = layout.plan(free_port());
    const pid_t app = ::fork();
    if (app == 0) {
      ::close(report[0]);
      // The forked child spawns the server and reports its pid through the pipe, or 0 when the
      // spawn failed.
      auto child = platform::spawn_supervised({plan.executable_path, plan.argument_vector, {}});
      const pid_t server = child ? child->pid() : 0;
      (void)!::write(report[1], &server, sizeof server);
      // Pausing forever keeps the child, the server's parent, alive until the parent process sends
      // SIGKILL.
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t server = 0;
    (void)!::read(report[0], &server, sizeof server);
    ::close(report[0]);
    if (server <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After the child is killed, the loop yields between /proc checks so the server's end is seen
    // promptly; a sample near 5 s means it never ended.
    const auto start = Clock::now();
    ::kill(app, SIGKILL);
    while (!gone(server) && Clock::now() < start + std::chrono::seconds(5)) std::this_thread::yield();
    samples.push_back(ms_since(start));
    ::waitpid(app, nullptr, 0);
  }
  if (!samples.empty()) percentiles("application SIGKILL to server gone (<= 100 ms)", samples);
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument, the fake server is looked for two directories up from the program's own
  // directory: for build/bench/runtime-launch-bench, that is build/fake-llama-server.
  const std::string fake =
      argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path().parent_path() / "fake-llama-server").string();
  Layout layout(fake);
  bench_launch(layout);
  bench_application_kill(layout);
  bench_crash_to_relaunch(layout);
  return 0;
}
