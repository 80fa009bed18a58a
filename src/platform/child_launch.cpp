#include "platform/child_launch.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/descriptor_limit.hpp"

namespace tolmak::platform {
namespace {

// Read in the parent before the fork: the child only uses them.
struct ChildLimits {
  pid_t parent = -1;
  int scan_bound = 0;           // where the closing loop stops when close_range is missing
  bool restore_limit = false;   // whether `files` is set before exec
  rlimit files{};
};

ChildLimits child_limits() {
  ChildLimits limits;
  limits.parent = ::getpid();
  rlimit files{};
  const bool known = ::getrlimit(RLIMIT_NOFILE, &files) == 0;
  // Our own limit bounds every descriptor we may hold, also those above the one the child gets back.
  limits.scan_bound = known && files.rlim_cur < 1u << 20 ? static_cast<int>(files.rlim_cur) : 1 << 20;
  const std::optional<std::uint64_t> original = original_descriptor_limit();
  if (known && original) {
    // Under the hard limit in force, which the child cannot exceed.
    const rlim_t soft = std::min<rlim_t>(*original, files.rlim_max);
    if (soft != files.rlim_cur) {
      limits.restore_limit = true;
      limits.files = rlimit{soft, files.rlim_max};
    }
  }
  return limits;
}

[[noreturn]] void child_fail(int status_fd, ChildStep step) {
  const ChildFailure failure{step, errno};
  (void)!::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Closes first..last (inclusive); a loop up to `scan_bound` where close_range is missing.
void close_span(int first, unsigned last, int scan_bound) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), last, 0) == 0) return;
  for (int fd = first; fd < scan_bound && static_cast<unsigned>(fd) <= last; ++fd) ::close(fd);
}

// After fork, in the child: async-signal-safe calls (and plain system calls) only.
[[noreturn]] void run_child(const ChildLaunch& launch, const ChildLimits& limits) {
  const int status_fd = launch.status_fd;
  if (::setpgid(0, 0) != 0) child_fail(status_fd, ChildStep::Group);
  if (launch.die_with_thread) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status_fd, ChildStep::Group);
    // The parent may have ended before the death signal was armed.
    if (::getppid() != limits.parent) ::_exit(127);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(launch.input_fd, 0) < 0 || ::dup2(launch.output_fd, 1) < 0 || ::dup2(launch.error_fd, 2) < 0) {
    child_fail(status_fd, ChildStep::Exec);
  }
  // Every descriptor but 0..2 and the status pipe (close-on-exec) goes.
  if (status_fd > 3) close_span(3, static_cast<unsigned>(status_fd - 1), limits.scan_bound);
  close_span(status_fd + 1, ~0U, limits.scan_bound);
  // Programs that use select() or scan every descriptor up to their limit
  // get the limit they would have had without our raise.
  if (limits.restore_limit && ::setrlimit(RLIMIT_NOFILE, &limits.files) != 0) child_fail(status_fd, ChildStep::Exec);
  ::execve(launch.executable, launch.argv, launch.envp);
  child_fail(status_fd, ChildStep::Exec);
}

}  // namespace

std::expected<pid_t, int> fork_child(const ChildLaunch& launch) {
  const ChildLimits limits = child_limits();
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(launch, limits);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  return pid;
}

std::optional<ChildFailure> read_child_report(int status_read_fd) {
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(status_read_fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got != static_cast<ssize_t>(sizeof failure)) return ChildFailure{ChildStep::Exec, EIO};
  return failure;
}

}  // namespace tolmak::platform
