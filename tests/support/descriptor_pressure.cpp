#include "descriptor_pressure.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace tolmak::testing {
namespace {

// Closes first..last (inclusive) when that span is not empty.
void close_span(int first, unsigned last) {
  if (first < 0 || static_cast<unsigned>(first) > last) return;
  (void)::syscall(SYS_close_range, static_cast<unsigned>(first), last, 0);
}

// From here on in the child: system calls only, since the parent has threads.
int open_one(const sockaddr_in& address, const std::string& first_bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (!first_bytes.empty()) (void)::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
  return fd;
}

[[noreturn]] void run_flood(const FloodOptions& options, const sockaddr_in& address, std::vector<pollfd>& fds,
                            int status, int control) {
  // Only the two pipe ends stay: a copy of a server's socket held here would
  // keep that connection open after the server closed it.
  const int low = std::min(status, control);
  const int high = std::max(status, control);
  close_span(3, static_cast<unsigned>(low - 1));
  close_span(low + 1, static_cast<unsigned>(high - 1));
  close_span(high + 1, ~0U);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::size_t count = options.connections;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{open_one(address, options.first_bytes), POLLIN, 0};
    if (fds[i].fd < 0) ::_exit(1);
  }
  if (::write(status, "o", 1) != 1) ::_exit(1);
  fds[count] = pollfd{control, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(fds.data(), count + 1, 100);
    if (ready < 0 && errno != EINTR) ::_exit(2);
    if (fds[count].revents != 0) ::_exit(0);  // the parent is done
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0) {
        if (options.reopen) fds[i].fd = open_one(address, options.first_bytes);
        continue;
      }
      if (fds[i].revents == 0) continue;
      char scratch[512];
      const ssize_t got = ::recv(fds[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // an answer: dropped
      ::close(fds[i].fd);
      fds[i].fd = options.reopen ? open_one(address, options.first_bytes) : -1;
    }
  }
}

}  // namespace

ScopedSoftDescriptorLimit::ScopedSoftDescriptorLimit(std::size_t soft) : soft_(soft) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur <= soft) return;
  previous_ = files.rlim_cur;
  files.rlim_cur = soft;
  changed_ = ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

ScopedSoftDescriptorLimit::~ScopedSoftDescriptorLimit() {
  if (!changed_) return;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  files.rlim_cur = previous_;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
}

bool ScopedSoftDescriptorLimit::in_force() const {
  rlimit files{};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur <= soft_;
}

ConnectionFlood::ConnectionFlood(const FloodOptions& options) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> fds(options.connections + 1);  // allocated before the fork
  int status[2];
  int control[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(status[0]);
    ::close(status[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) run_flood(options, address, fds, status[1], control[0]);
  ::close(status[1]);
  ::close(control[0]);
  status_ = status[0];
  control_ = control[1];
  child_ = pid;
}

ConnectionFlood::~ConnectionFlood() {
  if (control_ >= 0) ::close(control_);
  if (status_ >= 0) ::close(status_);
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ConnectionFlood::wait_opened(std::chrono::milliseconds limit) {
  if (child_ <= 0) return false;
  pollfd p{status_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte = 0;
  return ::read(status_, &byte, 1) == 1;
}

std::size_t open_descriptor_count() {
  std::error_code ignored;
  const auto entries = std::distance(std::filesystem::directory_iterator("/proc/self/fd", ignored),
                                     std::filesystem::directory_iterator{});
  return entries > 0 ? static_cast<std::size_t>(entries - 1) : 0;  // less the listing's own
}

}  // namespace tolmak::testing
