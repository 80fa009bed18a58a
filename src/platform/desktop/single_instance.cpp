#include "platform/desktop/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace tolmak::platform::desktop {
namespace {

constexpr std::string_view kRequest = "show-main-window\n";
constexpr std::string_view kAnswer = "ok\n";
// How long the running instance gives a client to send its request.
constexpr int kClientTimeoutMs = 1000;

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("activation socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits for `events` on `fd` at most `timeout_ms`; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view bytes, int timeout_ms) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one short line (at most 64 bytes, newline included).
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char byte = 0;
  while (line.size() < 64) {
    if (!wait_for(fd, POLLIN, timeout_ms)) break;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

bool activate_running_instance(const std::filesystem::path& socket_path, std::chrono::milliseconds wait) {
  auto address = socket_address(socket_path);
  if (!address) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  for (;;) {
    // Non-blocking: a blocking connect to a holder whose backlog is full
    // would wait as long as that holder does not accept, past the deadline.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      const bool ok = write_all(fd, kRequest, left_ms()) && read_line(fd, left_ms()) == kAnswer;
      ::close(fd);
      return ok;
    }
    const int error = errno;
    ::close(fd);
    // The holder takes the lock a moment before its socket listens, and
    // accepts nothing until its main loop runs (EAGAIN: backlog full).
    if ((error != ENOENT && error != ECONNREFUSED && error != EAGAIN) || left_ms() == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, left_ms())));
  }
}

}  // namespace

struct SingleInstanceGuard::Listener {
  int fd = -1;
  guint source = 0;
  std::function<void()> on_activate;

  static gboolean on_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    for (;;) {
      const int client = ::accept4(self->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more waiting
      }
      self->serve(client);
      ::close(client);
    }
    return G_SOURCE_CONTINUE;
  }

  void serve(int client) const {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The folder is private already; a peer of another user is still refused.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
    if (read_line(client, kClientTimeoutMs) != kRequest) return;
    if (on_activate) on_activate();
    (void)write_all(client, kAnswer, kClientTimeoutMs);
  }
};

SingleInstanceGuard::SingleInstanceGuard(NamedLock lock, int listen_fd) : lock_(std::move(lock)), listen_fd_(listen_fd) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (listener_ && listener_->source != 0) g_source_remove(listener_->source);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : lock_(std::move(other.lock_)), listen_fd_(other.listen_fd_), listener_(std::move(other.listener_)) {
  other.listen_fd_ = -1;
}

void SingleInstanceGuard::listen(std::function<void()> on_activate) {
  if (listen_fd_ < 0 || listener_) return;
  listener_ = std::make_unique<Listener>();
  listener_->fd = listen_fd_;
  listener_->on_activate = std::move(on_activate);
  listener_->source = g_unix_fd_add(listen_fd_, G_IO_IN, &Listener::on_ready, listener_.get());
}

std::expected<SingleInstanceResult, std::string> acquire_single_instance_guard(std::chrono::milliseconds activation_wait) {
  auto directory = named_lock_directory();
  if (!directory) return std::unexpected(std::string("the per-user lock folder is unavailable"));
  const std::filesystem::path socket_path = *directory / std::string(kActivationSocketName);

  auto lock = acquire_named_lock(kSingleInstanceLockName, std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error() == NamedLockError::TimedOut) {
      return SingleInstanceResult(AlreadyRunning{activate_running_instance(socket_path, activation_wait)});
    }
    return std::unexpected(std::string("cannot create the single-instance lock"));
  }

  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text("activation socket"));
  // Only the lock holder gets here, so a socket file left by an instance
  // that died is ours to replace.
  (void)::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 8) != 0) {
    std::string text = errno_text("activation socket " + socket_path.string());
    ::close(fd);
    return std::unexpected(std::move(text));
  }
  return SingleInstanceResult(SingleInstanceGuard(std::move(*lock), fd));
}

}  // namespace tolmak::platform::desktop
