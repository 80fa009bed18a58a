// The process's limit on open descriptors (RLIMIT_NOFILE): what a server
// sizes its connection caps from.
#pragma once

#include <cstddef>

namespace tolmak::platform {

// The soft limit in force now: how many descriptors this process may hold
// at once. An unlimited or unreadable limit gives the largest size_t.
std::size_t open_descriptor_limit();

}  // namespace tolmak::platform
