// Waits for a process to end, for tests of code that kills processes, and a
// bound on a step that waits for children of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace tolmak::platform::testing {

// Ended, or a zombie some other parent has yet to reap, within the limit.
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Kills every child of this process (a step stuck waiting for one then returns).
inline void kill_own_children() {
  const std::string own = std::to_string(::getpid());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": the state, then the parent's pid.
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent == own) ::kill(static_cast<pid_t>(std::stoi(entry.path().filename().string())), SIGKILL);
  }
}

// Runs `step` on the calling thread. When it has not returned within
// `limit`, the children of this process are killed, so that a step waiting
// for one ends, and the answer is false: the test then fails at once, not
// at the test runner's time-out.
inline bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& step) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool late = false;
  std::thread watch([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, limit, [&] { return done; })) return;
    late = true;
    while (!done) {
      lock.unlock();
      kill_own_children();
      lock.lock();
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
    }
  });
  step();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  watch.join();
  return !late;
}

}  // namespace tolmak::platform::testing
