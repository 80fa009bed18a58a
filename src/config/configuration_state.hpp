// The configuration commands' in-process lock. It guards no data; a holder
// that unwinds leaves it broken and every later command reports storage
// unavailable. Created unlocked at start-up, lives for the process.
#pragma once

#include "common/guarded.hpp"

namespace tolmak::config {

struct ConfigurationRuntimeState {
  GuardedLock lock;
};

}  // namespace tolmak::config
