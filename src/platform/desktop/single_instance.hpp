// The single-instance guard: an exclusive flock on `single-instance.lock` in
// the per-user named-lock folder, plus the Unix socket `activate.sock` beside
// it (see activation_socket_path) through which a later start asks the
// running instance to show its window. Every descriptor is close-on-exec, so no child ever inherits the
// lock. The guard owns the lock and the listening socket until destroyed
// (in practice: until the process exits).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/named_lock.hpp"
#include "platform/unique_fd.hpp"

namespace tolmak::platform::desktop {

inline constexpr std::string_view kSingleInstanceLockName = "single-instance";
inline constexpr std::string_view kActivationSocketName = "activate.sock";

class SingleInstanceGuard {
 public:
  SingleInstanceGuard(NamedLock lock, UniqueFd listen_fd);
  ~SingleInstanceGuard();
  SingleInstanceGuard(SingleInstanceGuard&& other) noexcept;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) = delete;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Serves activation requests on the main loop from now on; each valid one
  // runs `on_activate` on the main thread. Call once, on the main thread.
  void listen(std::function<void()> on_activate);

  struct Listener;

 private:
  NamedLock lock_;
  UniqueFd listen_fd_;
  std::unique_ptr<Listener> listener_;
};

// Another instance holds the guard; it was asked to show its window
// (`activated` false when it could not be reached in time).
struct AlreadyRunning {
  bool activated = false;
};

using SingleInstanceResult = std::variant<SingleInstanceGuard, AlreadyRunning>;

// <lock folder>/activate.sock, or, when that path is too long for a socket
// address (a long XDG_RUNTIME_DIR), a socket in the per-user temporary folder
// whose name is tied to the lock folder, so instances of different lock
// folders never share one.
std::expected<std::filesystem::path, std::string> activation_socket_path(const std::filesystem::path& lock_folder);

// Takes the guard, or asks the holder to show its window, waiting at most
// `activation_wait` for its answer. An error text when the lock or the
// socket cannot be set up.
std::expected<SingleInstanceResult, std::string> acquire_single_instance_guard(
    std::chrono::milliseconds activation_wait = std::chrono::seconds(3));

}  // namespace tolmak::platform::desktop
