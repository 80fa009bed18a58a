// Starting a child process, shared by run_process and spawn_supervised: the
// fork, the child's set-up up to its exec, and its report of a failed start
// through a close-on-exec status pipe. The parent prepares everything the
// child needs (path, argv, descriptors, limits); between fork and exec the
// child makes async-signal-safe calls only.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

namespace tolmak::platform {

// The step of a child's start that failed.
enum class ChildStep : int {
  Exec = 0,   // its standard streams, its descriptor limit or the exec itself
  Group = 1,  // its own process group or its death signal
};

struct ChildFailure {
  ChildStep step = ChildStep::Exec;
  int error = 0;  // the child's errno
};

// What the child is started with; the caller keeps every pointer and
// descriptor alive until fork_child returns.
struct ChildLaunch {
  const char* executable = nullptr;  // a path, used as is (no PATH lookup)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Above 2, so that dup2 onto 0..2 never meets the same number (which would
  // leave close-on-exec set); they become standard input, output and error.
  int input_fd = -1;
  int output_fd = -1;
  int error_fd = -1;
  int status_fd = -1;            // the status pipe's write end: close-on-exec, above 2
  bool die_with_thread = false;  // SIGKILL once the spawning thread ends (PR_SET_PDEATHSIG)
};

// Forks with every signal blocked (no handler of ours runs in the child), then
// the child takes its own process group (and the death signal if asked), sets
// every signal to its default with an empty mask, takes its standard streams,
// closes every other descriptor but the status pipe, starts with the soft
// descriptor limit the process had before its raise, and execs. A failed step
// writes a ChildFailure to the status pipe and exits 127. Returns the child's
// pid, or the fork's errno.
std::expected<pid_t, int> fork_child(const ChildLaunch& launch);

// Reads the status pipe (our write end closed) until the child has exec'd
// (end of file: nullopt) or reported a failure; a partial report reads as an
// Exec failure with EIO.
std::optional<ChildFailure> read_child_report(int status_read_fd);

}  // namespace tolmak::platform
