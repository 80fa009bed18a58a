// Exceptions never unwind into GTK or GLib (C code that cannot pass them on):
// every callback entry of the desktop layer runs its body through contain().
// An exception that escapes a body ends the process the way a failed start-up
// does: one line on standard error, exit code 101.
#pragma once

#include <exception>
#include <utility>

namespace tolmak::platform::desktop {

inline constexpr int kFatalExitCode = 101;

// Writes "<where>: <what>" to standard error and leaves with kFatalExitCode.
[[noreturn]] void fail_fatally(const char* where, const char* what) noexcept;

template <typename Body>
auto contain(const char* where, Body&& body) noexcept -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& error) {
    fail_fatally(where, error.what());
  } catch (...) {
    fail_fatally(where, "unknown exception");
  }
}

}  // namespace tolmak::platform::desktop
