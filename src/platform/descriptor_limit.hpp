// The process's limit on open descriptors (RLIMIT_NOFILE): what a server
// sizes its connection caps from, the raise a long-running server makes at
// start-up, and the limit from before that raise, which its children get back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace tolmak::platform {

// The soft limit in force now: how many descriptors this process may hold
// at once. An unlimited or unreadable limit gives the largest size_t.
std::size_t open_descriptor_limit();

// Raises the soft limit to the hard one, or where the hard limit is unlimited
// to the system's maximum (/proc/sys/fs/nr_open); never lowers it. First
// records the soft limit it finds, for original_descriptor_limit. Call once,
// first thing in main, before any thread starts: a later call changes nothing
// and fails with EALREADY. On failure (an errno) the process keeps the limit
// it had, which is not fatal.
std::expected<void, int> raise_open_descriptor_limit();

// The soft limit the process had before raise_open_descriptor_limit (the
// largest uint64_t for unlimited); nullopt when no raise recorded one.
// Process-wide and written once: a fact of how the process started, read by every spawner.
std::optional<std::uint64_t> original_descriptor_limit();

// The soft limit the raise aims at, from the limits found (the largest
// uint64_t for unlimited) and the system's maximum (nullopt: unreadable,
// then an unlimited hard limit leaves `soft` as it is). Never below `soft`.
std::uint64_t raised_descriptor_limit(std::uint64_t soft, std::uint64_t hard,
                                      std::optional<std::uint64_t> system_maximum);

}  // namespace tolmak::platform
