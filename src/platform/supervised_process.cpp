#include "platform/supervised_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/child_launch.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tolmak::platform {
namespace {

using Kind = SupervisedSpawnError::Kind;

std::unexpected<SupervisedSpawnError> spawn_error(Kind kind, int error) {
  return std::unexpected(SupervisedSpawnError{kind, error});
}

// Close-on-exec by definition.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Moves a descriptor above 2 so that the child's dup2 onto 0..2 never meets
// the same number (which would leave close-on-exec set).
bool lift_above_standard(FileHandle& fd) {
  if (fd.fd() > 2) return true;
  const int lifted = ::fcntl(fd.fd(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd = FileHandle(lifted);
  return true;
}

std::expected<std::pair<FileHandle, FileHandle>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  std::pair<FileHandle, FileHandle> ends{FileHandle(fds[0]), FileHandle(fds[1])};
  if (!lift_above_standard(ends.first) || !lift_above_standard(ends.second)) return std::unexpected(errno);
  return ends;
}

std::expected<FileHandle, int> open_dev_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  FileHandle handle(fd);
  if (!lift_above_standard(handle)) return std::unexpected(errno);
  return handle;
}

// The write end the child gets for one stream: a pipe whose read end went to
// a started reader, else /dev/null (never a pipe nobody reads).
std::expected<FileHandle, int> output_target(const OutputReaderStarter& start_reader) {
  if (start_reader) {
    auto ends = make_pipe();
    if (!ends) return std::unexpected(ends.error());
    if (start_reader(std::move(ends->first))) return std::move(ends->second);
  }
  return open_dev_null(O_WRONLY);
}

// Reaps `pid` after a failed start (nothing else waits for it).
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the leader behind `pidfd` is still unreaped (running or a zombie).
bool unreaped(const FileHandle& pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.fd()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0) {
      return true;
    }
    if (errno != EINTR) return false;  // ECHILD: reaped already
  }
}

void kill_group_and_reap(pid_t group, const FileHandle& pidfd) {
  if (!pidfd.valid() || !unreaped(pidfd)) return;
  // The unreaped leader keeps the group id reserved, so this reaches only ours.
  (void)::kill(-group, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.fd()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
}

}  // namespace

std::expected<std::optional<int>, int> SupervisedChild::poll_exit() const {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.fd()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<int>{};
      return std::optional<int>(info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void SupervisedChild::kill_and_wait() { kill_group_and_reap(pid_, pidfd_); }

void OpenJobs::add(pid_t group) {
  std::lock_guard<std::mutex> l(mutex_);
  if (closing_) (void)::kill(-group, SIGKILL);
  groups_.push_back(group);
}

void OpenJobs::remove(pid_t group) {
  std::lock_guard<std::mutex> l(mutex_);
  std::erase(groups_, group);
}

void OpenJobs::kill_all() {
  // A job leaves the list before its leader is reaped, so every group listed
  // here is still reserved by its leader.
  std::lock_guard<std::mutex> l(mutex_);
  closing_ = true;
  for (pid_t group : groups_) (void)::kill(-group, SIGKILL);
}

ProcessGroupJob::ProcessGroupJob(pid_t group, FileHandle leader, std::shared_ptr<OpenJobs> open_jobs)
    : group_(group), leader_(std::move(leader)), open_jobs_(std::move(open_jobs)) {
  if (open_jobs_) open_jobs_->add(group_);
}

ProcessGroupJob& ProcessGroupJob::operator=(ProcessGroupJob&& other) noexcept {
  if (this != &other) {
    close();
    group_ = other.group_;
    leader_ = std::move(other.leader_);
    open_jobs_ = std::move(other.open_jobs_);
  }
  return *this;
}

void ProcessGroupJob::close() {
  if (!leader_.valid()) return;
  if (open_jobs_) open_jobs_->remove(group_);
  open_jobs_.reset();
  kill_group_and_reap(group_, leader_);
  leader_ = FileHandle();
}

std::expected<SupervisedChild, SupervisedSpawnError> spawn_supervised(const SupervisedSpawnRequest& request) {
  const std::string exe = request.executable.string();
  if (exe.empty() || has_nul(exe)) return spawn_error(Kind::SpawnFailed, EINVAL);
  for (const auto& arg : request.args) {
    if (has_nul(arg)) return spawn_error(Kind::SpawnFailed, EINVAL);
  }
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto in = open_dev_null(O_RDONLY);
  if (!in) return spawn_error(Kind::SpawnFailed, in.error());
  auto status = make_pipe();
  if (!status) return spawn_error(Kind::SpawnFailed, status.error());
  // The readers start before the fork; our write ends close on every path
  // below, so a reader always sees its stream end.
  auto out = output_target(request.start_reader);
  if (!out) return spawn_error(Kind::SpawnFailed, out.error());
  auto err = output_target(request.start_reader);
  if (!err) return spawn_error(Kind::SpawnFailed, err.error());

  const ChildLaunch launch{.executable = exe.c_str(),
                           .argv = argv.data(),
                           .envp = environ,
                           .input_fd = in->fd(),
                           .output_fd = out->fd(),
                           .error_fd = err->fd(),
                           .status_fd = status->second.fd(),
                           .die_with_thread = true};
  const auto pid = fork_child(launch);
  if (!pid) return spawn_error(Kind::SpawnFailed, pid.error());
  FileHandle pidfd(open_pidfd(*pid));
  const int pidfd_error = errno;

  *in = FileHandle();
  *out = FileHandle();
  *err = FileHandle();
  status->second = FileHandle();
  if (const auto failure = read_child_report(status->first.fd())) {
    reap(*pid);
    return spawn_error(failure->step == ChildStep::Group ? Kind::GroupFailed : Kind::SpawnFailed, failure->error);
  }
  if (!pidfd.valid()) {
    (void)::kill(-*pid, SIGKILL);
    (void)::kill(*pid, SIGKILL);
    reap(*pid);
    return spawn_error(Kind::GroupFailed, pidfd_error);
  }
  return SupervisedChild(*pid, std::move(pidfd));
}

std::expected<ProcessGroupJob, int> attach_process_group_job(const SupervisedChild& child,
                                                             std::shared_ptr<OpenJobs> open_jobs) {
  const int leader = ::fcntl(child.pidfd().fd(), F_DUPFD_CLOEXEC, 3);
  if (leader < 0) return std::unexpected(errno);
  return ProcessGroupJob(child.pid(), FileHandle(leader), std::move(open_jobs));
}

}  // namespace tolmak::platform
