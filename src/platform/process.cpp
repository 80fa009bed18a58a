#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/child_launch.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace tolmak::platform {
namespace {

// The process groups of the children being run now, for kill_running_process_groups
// (read from a signal handler: lock-free atomics only). A run that finds
// every slot taken goes unlisted; its child is still bounded by its limit.
constexpr std::size_t kChildSlots = 64;
std::array<std::atomic<pid_t>, kChildSlots> g_running_groups{};

// Lists a running child's group for its lifetime.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t group) {
    for (auto& slot : g_running_groups) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, group)) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~RunningGroup() {
    if (slot_ != nullptr) slot_->store(0);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

void on_termination_during_startup(int) {
  kill_running_process_groups();
  _exit(0);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Moves a descriptor above 2, so the child's dup2 onto 0..2 never meets
// the same number (where dup2 would leave close-on-exec set).
bool lift_above_standard(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd = UniqueFd(lifted);
  return true;
}

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!lift_above_standard(p.read_end) || !lift_above_standard(p.write_end)) return std::nullopt;
  return p;
}

// A pipe for one output stream of the child.
std::optional<Pipe> make_output_pipe() {
  auto p = make_pipe();
  if (!p) return std::nullopt;
  // Only our end is non-blocking; the child's end keeps blocking writes.
  int flags = ::fcntl(p->read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p->read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  return p;
}

UniqueFd open_dev_null() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd && !lift_above_standard(fd)) fd.reset();
  return fd;
}

// The file a program name runs, found in the parent as execvp would find it
// (the child may only make async-signal-safe calls): a name with '/' is used
// as is; a bare name is the first regular file we may execute in a folder of
// PATH ("" is the current folder; without PATH, /bin:/usr/bin). Else ENOENT,
// or EACCES when a match was found that we may not execute.
std::expected<std::string, int> program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = folder.empty() ? program : std::string(folder) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
      error = EACCES;
    } else if (errno == EACCES) {
      error = EACCES;
    }
    if (colon == std::string_view::npos) return std::unexpected(error);
    folders.remove_prefix(colon + 1);
  }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the child has ended, without reaping it: an unreaped child keeps
// its process-group id reserved, so a later kill cannot hit a stranger.
bool child_has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // ECHILD: someone else reaped it
  }
}

struct Ending {
  int exit_code = -1;  // -1 for a signal (or when it was reaped elsewhere)
  int signal = 0;
};

// Reaps the child.
Ending reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return {};
  }
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the group could not be reached
  reap(pid);
}

enum class DrainOutcome { Done, TimedOut, TooLarge };

struct Stream {
  UniqueFd fd;
  std::string* sink;
};

// Reads what is available; false when the stream passed the cap.
bool read_available(Stream& stream, std::size_t cap) {
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      auto count = static_cast<std::size_t>(n);
      if (count > cap - stream.sink->size()) return false;  // checked before growing
      stream.sink->append(buffer.data(), count);
      continue;
    }
    if (n == 0) {
      stream.fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) stream.fd.reset();
    return true;
  }
}

DrainOutcome drain(std::array<Stream, 2>& streams, std::size_t cap, const Deadline& deadline) {
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    std::array<Stream*, 2> polled{};
    for (auto& s : streams) {
      if (!s.fd.valid()) continue;
      fds[count] = pollfd{s.fd.get(), POLLIN, 0};
      polled[count] = &s;
      ++count;
    }
    if (count == 0) return DrainOutcome::Done;
    const int timeout = deadline.poll_timeout_ms();
    if (timeout == 0) return DrainOutcome::TimedOut;
    int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return DrainOutcome::TimedOut;  // poll cannot fail here but for resources: give up the run
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (!read_available(*polled[i], cap)) return DrainOutcome::TooLarge;
    }
  }
}

// Waits for the ended-but-unreaped state until the deadline.
bool wait_for_end(pid_t pid, const Deadline& deadline) {
  std::chrono::milliseconds pause{1};
  while (!child_has_ended(pid)) {
    const std::chrono::milliseconds left(deadline.poll_timeout_ms());
    if (left == std::chrono::milliseconds::zero()) return false;
    std::this_thread::sleep_for(std::min(pause, left));
    if (pause < std::chrono::milliseconds{20}) pause *= 2;
  }
  return true;
}

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const ProcessRequest& request) {
  if (request.program.empty() || has_nul(request.program)) return std::unexpected(ProcessError::NotStarted);
  for (const auto& arg : request.args) {
    if (has_nul(arg)) return std::unexpected(ProcessError::NotStarted);
  }
  const Deadline deadline(request.time_limit);

  const auto path = program_path(request.program);
  if (!path) {
    errno = path.error();
    return std::unexpected(ProcessError::NotStarted);
  }
  auto out = make_output_pipe();
  auto err = make_output_pipe();
  auto status = make_pipe();
  UniqueFd input = open_dev_null();
  if (!out || !err || !status || !input) return std::unexpected(ProcessError::NotStarted);
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Forked here rather than posix_spawn'd: the child must lower its
  // descriptor limit before exec, which posix_spawn cannot do.
  const auto pid = fork_child({.executable = path->c_str(),
                               .argv = argv.data(),
                               .envp = environ,
                               .input_fd = input.get(),
                               .output_fd = out->write_end.get(),
                               .error_fd = err->write_end.get(),
                               .status_fd = status->write_end.get()});
  if (!pid) {
    errno = pid.error();
    return std::unexpected(ProcessError::NotStarted);
  }
  // Our copies of the child's ends must go, or the pipes never reach end-of-file.
  input.reset();
  out->write_end.reset();
  err->write_end.reset();
  status->write_end.reset();
  // A failed exec (missing program, no permission) is reported by the child,
  // so a missing program never looks like exit code 127.
  if (const auto failure = read_child_report(status->read_end.get())) {
    reap(*pid);
    errno = failure->error;
    return std::unexpected(ProcessError::NotStarted);
  }
  status->read_end.reset();

  // Unlisted only after the child is reaped, so the group id cannot be reused meanwhile.
  const RunningGroup listed(*pid);

  ProcessOutput output;
  std::array<Stream, 2> streams{Stream{std::move(out->read_end), &output.standard_output},
                                Stream{std::move(err->read_end), &output.standard_error}};
  switch (drain(streams, request.output_cap, deadline)) {
    case DrainOutcome::TimedOut:
      kill_group_and_reap(*pid);
      return std::unexpected(ProcessError::TimedOut);
    case DrainOutcome::TooLarge:
      kill_group_and_reap(*pid);
      return std::unexpected(ProcessError::OutputTooLarge);
    case DrainOutcome::Done:
      break;
  }
  // Both streams are closed; the child may still be running (it closed them itself).
  if (!wait_for_end(*pid, deadline)) {
    kill_group_and_reap(*pid);
    return std::unexpected(ProcessError::TimedOut);
  }
  const Ending ending = reap(*pid);
  output.exit_code = ending.exit_code;
  output.signal = ending.signal;
  return output;
}

void kill_running_process_groups() noexcept {
  for (auto& slot : g_running_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void exit_on_termination_signals() {
  struct sigaction action {};
  action.sa_handler = &on_termination_during_startup;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace tolmak::platform

namespace tolmak::platform {

long current_process_id() { return static_cast<long>(::getpid()); }

bool process_may_be_running(long pid) {
  if (pid <= 0 || pid > INT_MAX) return true;  // kill would name a group or wrap: never a no
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace tolmak::platform
