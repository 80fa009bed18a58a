// The program's start-up sequence on the main thread, then the main loop.
#pragma once

namespace tolmak::shell {

// Single instance, one machine probe, the five states in order, the command
// thread, the application context (built on its own 8 MiB thread), the main
// window, the tray and the watchdogs; then the main loop until "退出" or
// SIGTERM/SIGINT. Never returns: the process leaves with _exit (0 on quit or
// when another instance runs, 101 when start-up fails).
[[noreturn]] void run();

}  // namespace tolmak::shell
