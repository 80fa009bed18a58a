// The program's start-up sequence on the main thread, then the main loop.
#pragma once

#include <functional>
#include <memory>

#include "shell/app/main_window.hpp"
#include "shell/command_queue.hpp"
#include "provisioning/provisioning_config.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::shell {

// What a host program built around the same start-up may add. The product
// passes none; the window tests' host uses them to watch the page.
struct StartupHooks {
  bool page_console_to_stdout = false;
  // Runs on the main thread once the windows exist, before the tray is built.
  std::function<void(Application& app)> on_windows_created;
  // Runs on the command thread before the dispatcher; a reply it gives
  // answers the call instead of the dispatcher.
  CommandQueue::Interceptor answer_command;
  // The runtime supervision's port and watchdog period.
  supervision::SupervisionSettings supervision;
  // Provisioning's assets, limits and clock; null keeps the production values.
  std::shared_ptr<const provisioning::ProvisioningConfig> provisioning;
};

// The raised descriptor limit, single instance, one machine probe, the five
// states in order, the command thread, the application context (built on its
// own 8 MiB thread), the main window, the tray and the watchdogs; then the
// main loop until "退出" or SIGTERM/SIGINT. Never returns: the process leaves
// with _exit (0 on quit or when another instance runs, 101 when start-up
// fails or an exception escapes).
[[noreturn]] void run(const StartupHooks& hooks = {});

}  // namespace tolmak::shell
