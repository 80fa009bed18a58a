// A long-running child bound to our process, and the group that ends it.
// The child starts in its own process group, with standard input on
// /dev/null, both output streams on pipes handed to readers started before
// the fork, default signal dispositions, an empty signal mask, no other
// descriptor of ours, and the soft descriptor limit the process had before
// its start-up raise (descriptor_limit.hpp). It gets SIGKILL when the thread
// that spawned it ends (PR_SET_PDEATHSIG), so spawn from a thread that
// outlives the child.
//
// The child is never reaped behind the owner's back: "has it exited" only
// peeks (WNOWAIT), and the leader stays unreaped until its group has been
// killed, so the group id cannot be reused while we might still signal it.
// Nothing here waits for any child but its own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace tolmak::platform {

struct SupervisedSpawnError {
  enum class Kind {
    SpawnFailed,  // pipes, fork or exec (error_code is the child's errno for a failed exec)
    GroupFailed,  // the child's own group, its death signal or its pidfd
  };
  Kind kind = Kind::SpawnFailed;
  int error_code = 0;
};

// Takes one output stream of the child (standard output, then standard error)
// and starts reading it; false when no reader could start, in which case the
// stream has been closed and the child's output goes to /dev/null instead.
using OutputReaderStarter = std::function<bool(FileHandle stream)>;

struct SupervisedSpawnRequest {
  std::filesystem::path executable;  // run as is, no PATH lookup
  std::vector<std::string> args;     // without argv[0], which is the executable
  OutputReaderStarter start_reader;  // empty: both streams to /dev/null
};

// The started child: its process id and a pidfd. Dropping it closes the pidfd
// and leaves the process alone; move-only.
class SupervisedChild {
 public:
  SupervisedChild(pid_t pid, FileHandle pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  SupervisedChild(SupervisedChild&&) noexcept = default;
  SupervisedChild& operator=(SupervisedChild&&) noexcept = default;
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;

  pid_t pid() const { return pid_; }
  const FileHandle& pidfd() const { return pidfd_; }
  // Without waiting or reaping: the exit code once the process has ended
  // (its status, or minus the signal that ended it), nullopt while it runs,
  // or the errno of a failed query.
  std::expected<std::optional<int>, int> poll_exit() const;
  // SIGKILL to the whole group, then reaps the leader; failures are ignored.
  void kill_and_wait();

 private:
  pid_t pid_ = -1;
  FileHandle pidfd_;
};

// The groups of the jobs still open, so that a quit path can end them all
// before the process leaves. Thread-safe; shared by the jobs and the quit path.
class OpenJobs {
 public:
  void add(pid_t group);
  void remove(pid_t group);
  // SIGKILL to every open group; a group added afterwards is killed at once.
  void kill_all();

 private:
  std::mutex mutex_;
  std::vector<pid_t> groups_;
  bool closing_ = false;
};

// The group of a supervised child (its id is the child's pid) with a pidfd of
// its leader. Closing it (or dropping it) kills every process of the group and
// reaps the leader, unless the leader was reaped already; move-only.
class ProcessGroupJob {
 public:
  ProcessGroupJob(pid_t group, FileHandle leader, std::shared_ptr<OpenJobs> open_jobs = nullptr);
  ~ProcessGroupJob() { close(); }
  ProcessGroupJob(ProcessGroupJob&& other) noexcept = default;
  ProcessGroupJob& operator=(ProcessGroupJob&& other) noexcept;
  ProcessGroupJob(const ProcessGroupJob&) = delete;
  ProcessGroupJob& operator=(const ProcessGroupJob&) = delete;

  pid_t group() const { return group_; }
  void close();

 private:
  pid_t group_ = -1;
  FileHandle leader_;
  std::shared_ptr<OpenJobs> open_jobs_;
};

// Forks and execs on the calling thread. The readers are started first; the
// call returns once the child has exec'd (or failed to: then it has been reaped).
std::expected<SupervisedChild, SupervisedSpawnError> spawn_supervised(const SupervisedSpawnRequest& request);

// The job of a child spawned above, listed in `open_jobs` while it is open;
// fails (with errno) only when its pidfd cannot be duplicated.
std::expected<ProcessGroupJob, int> attach_process_group_job(const SupervisedChild& child,
                                                             std::shared_ptr<OpenJobs> open_jobs = nullptr);

}  // namespace tolmak::platform
