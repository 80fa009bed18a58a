// Named threads. Each thread runs its body inside a catch-all so nothing
// escapes the thread's top; the OS gets a short name (Linux allows 15 bytes)
// and the full product name is kept in a registry tests can read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// A started thread that is waited for at most once. Destroying it without
// join() detaches the thread. Move-only.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  ~JoinableThread();

  bool joinable() const { return started_; }
  void join();

 private:
  friend std::optional<JoinableThread> spawn_joinable(ThreadName, std::function<void()>, ThreadOptions);
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

// Starts a thread to be joined later; nullopt when it could not be created.
std::optional<JoinableThread> spawn_joinable(ThreadName name, std::function<void()> body, ThreadOptions options = {});

// Full names of the threads started so far, in start order (for tests and diagnostics).
std::vector<std::string> started_thread_names();

}  // namespace tolmak::platform
