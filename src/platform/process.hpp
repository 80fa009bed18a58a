// Running an external program to completion and capturing its output.
// argv is passed without a shell; standard input is /dev/null; both pipes are
// drained together; the child runs in its own process group, which is killed
// when the time limit passes. No descriptor of ours leaks into the child,
// which starts with the soft descriptor limit the process had before its
// start-up raise (descriptor_limit.hpp).
// Safe to call from several threads at once; each call owns its child and
// reaps it on every path. The limit covers the whole run, also a child that
// closed its streams but keeps running.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tolmak::platform {

struct ProcessRequest {
  std::string program;             // a bare name is looked up on PATH; a name with '/' is used as is
  std::vector<std::string> args;   // without argv[0]
  std::chrono::milliseconds time_limit{20'000};
  std::size_t output_cap = 4u << 20;  // per stream
};

struct ProcessOutput {
  int exit_code = -1;              // the exit status; a child ended by a signal is -1
  std::string standard_output;
  std::string standard_error;
  int signal = 0;                  // the signal that ended the child, else 0
};

enum class ProcessError {
  NotStarted,      // missing or non-executable program, spawn or pipe failure, NUL in program or args;
                   // errno tells why when the spawn itself failed (e.g. ENOENT, EACCES)
  TimedOut,        // the limit passed; the process group was killed and reaped
  OutputTooLarge,  // a stream passed output_cap; the process group was killed and reaped
};

std::expected<ProcessOutput, ProcessError> run_process(const ProcessRequest& request);

// Kills the process group of every child that run_process is running at this
// moment (any thread). Async-signal-safe.
void kill_running_process_groups() noexcept;

// From now until something else (the main loop) takes these signals over,
// SIGTERM and SIGINT kill the running children's groups and end the process
// with exit code 0: a quit request is honoured at any moment of start-up.
void exit_on_termination_signals();

}  // namespace tolmak::platform

namespace tolmak::platform {

// This process's id.
long current_process_id();

// Whether some process has the id `pid` (kill with signal 0; one we may not
// signal counts as running). Only ESRCH says no. Ids are reused, so a yes may
// be another process than the one meant. `pid` must be positive.
bool process_may_be_running(long pid);

}  // namespace tolmak::platform
