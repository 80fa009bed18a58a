// Named threads. Each thread runs its body inside a catch-all so nothing
// escapes the thread's top; the OS gets a short name (Linux allows 15 bytes)
// and the full product name is kept in a registry tests can read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmak::platform {

struct ThreadName {
  std::string full;   // e.g. "tolmak-runtime-watchdog"
  std::string short_; // e.g. "tlk-rt-watchdog"; cut to 15 bytes when longer
};

struct ThreadOptions {
  std::size_t stack_size = 0;  // 0: the system default
};

// Starts a detached thread running `body`. Returns false when the thread could
// not be created; failing to set the OS name never fails the spawn.
bool spawn_detached(ThreadName name, std::function<void()> body, ThreadOptions options = {});

// Starts a thread and waits for it to end (the context-building thread).
// Returns false when the thread could not be created.
bool run_on_thread_and_join(ThreadName name, std::function<void()> body, ThreadOptions options = {});

// Full names of the threads started so far, in start order (for tests and diagnostics).
std::vector<std::string> started_thread_names();

}  // namespace tolmak::platform
