#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace tolmak::platform {

std::size_t open_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace tolmak::platform
