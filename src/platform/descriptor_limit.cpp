/*
 * Reads and raises the process's open-descriptor limit (RLIMIT_NOFILE). The raise first claims a
 * one-shot flag, then records and publishes the soft limit it finds. It asks /proc/sys/fs/nr_open
 * for the system maximum only when the hard limit is unlimited, and calls setrlimit only when the
 * computed target differs from the current soft limit. original_descriptor_limit reads the
 * recorded value only after the release store that publishes it.
 */
#include "platform/descriptor_limit.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/unique_fd.hpp"

namespace tolmak::platform {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// The assert lets rlim_t values pass into uint64_t unchanged and lets raised_descriptor_limit
// compare the hard limit against kUnlimited directly.
static_assert(sizeof(rlim_t) == sizeof(std::uint64_t) && RLIM_INFINITY == kUnlimited,
              "rlimit values are passed on as uint64_t, unlimited as its largest value");

// The soft limit before the raise (see the header): claimed by the one raise,
// stored, then published; readers look only once it is published.
std::atomic<bool> g_raise_claimed{false};
std::atomic<bool> g_original_published{false};
std::uint64_t g_original_soft = 0;

// /proc/sys/fs/nr_open: the most descriptors the kernel lets a process have.
std::optional<std::uint64_t> system_descriptor_maximum() {
  const UniqueFd file(::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<char, 32> text{};
  ssize_t n = 0;
  do {
    n = ::read(file.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // A read of zero bytes or an error gives no maximum, and an unlimited hard limit then leaves the
  // soft limit as it is.
  if (n <= 0) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + n;
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Only digits that end the read or are followed by a newline are accepted: "1048576\n" gives
  // 1048576, while "12 x" or text without leading digits gives nullopt.
  if (ec != std::errc{} || stop == text.data() || (stop != end && *stop != '\n')) return std::nullopt;
  return value;
}

}  // namespace

std::size_t open_descriptor_limit() {
  rlimit files{};
  // A limit too large for size_t is reported as unlimited rather than truncated.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(files.rlim_cur);
}

std::uint64_t raised_descriptor_limit(std::uint64_t soft, std::uint64_t hard,
                                      std::optional<std::uint64_t> system_maximum) {
  // With soft 1024 and hard 4096 the target is 4096; std::max keeps soft when it is already the
  // larger.
  if (hard != kUnlimited) return std::max(soft, hard);
  // With an unlimited hard limit and nr_open at 1048576, the target is 1048576.
  return system_maximum ? std::max(soft, *system_maximum) : soft;
}

std::expected<void, int> raise_open_descriptor_limit() {
  // exchange lets only the first caller through, even when callers race. The claim stays set if
  // getrlimit then fails, so a second call still gets EALREADY.
  if (g_raise_claimed.exchange(true)) return std::unexpected(EALREADY);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::unexpected(errno);
  g_original_soft = files.rlim_cur;
  // The release store orders the write of g_original_soft before the flag, pairing with the
  // acquire load below. Because it happens before setrlimit, the original limit is recorded even
  // when the raise fails.
  g_original_published.store(true, std::memory_order_release);

  const std::optional<std::uint64_t> maximum =
      files.rlim_max == RLIM_INFINITY ? system_descriptor_maximum() : std::nullopt;
  const std::uint64_t target = raised_descriptor_limit(files.rlim_cur, files.rlim_max, maximum);
  // Already at the target, so success without a setrlimit call.
  if (target == files.rlim_cur) return {};
  files.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::unexpected(errno);
  return {};
}

std::optional<std::uint64_t> original_descriptor_limit() {
  if (!g_original_published.load(std::memory_order_acquire)) return std::nullopt;
  return g_original_soft;
}

}  // namespace tolmak::platform
