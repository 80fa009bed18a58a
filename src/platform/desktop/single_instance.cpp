#include "platform/desktop/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>

#include "platform/desktop/callback_guard.hpp"
#include "platform/deadline.hpp"
#include "platform/unique_fd.hpp"

namespace tolmak::platform::desktop {
namespace {

constexpr std::string_view kRequest = "show-main-window\n";
constexpr std::string_view kAnswer = "ok\n";
// How long the running instance gives a client to send its request.
constexpr guint kClientTimeoutMs = 1000;
// Activation clients served at once; more are closed at once.
constexpr std::size_t kMaxClients = 8;
constexpr std::size_t kMaxRequestBytes = 64;

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("activation socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, const Deadline& deadline) {
  pollfd entry{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, deadline.poll_timeout_ms());
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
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
std::string read_line(int fd, const Deadline& deadline) {
  std::string line;
  char byte = 0;
  while (line.size() < 64) {
    if (!wait_for(fd, POLLIN, deadline)) break;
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
  const Deadline deadline(wait);
  for (;;) {
    // Non-blocking: a blocking connect to a holder whose backlog is full
    // would wait as long as that holder does not accept, past the deadline.
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      return write_all(fd.get(), kRequest, deadline) && read_line(fd.get(), deadline) == kAnswer;
    }
    const int error = errno;
    // The holder takes the lock a moment before its socket listens, and
    // accepts nothing until its main loop runs (EAGAIN: backlog full).
    const std::chrono::milliseconds left(deadline.poll_timeout_ms());
    if ((error != ENOENT && error != ECONNREFUSED && error != EAGAIN) || left == std::chrono::milliseconds::zero()) {
      return false;
    }
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> activation_socket_path(const std::filesystem::path& lock_folder) {
  std::filesystem::path path = lock_folder / std::string(kActivationSocketName);
  if (path.native().size() < sizeof(sockaddr_un::sun_path)) return path;
  auto temporary = temporary_private_directory();
  if (!temporary) return std::unexpected(std::string("the per-user temporary folder is unavailable"));
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: stable across builds
  for (unsigned char byte : lock_folder.native()) hash = (hash ^ byte) * 0x100000001b3ULL;
  char name[40];
  std::snprintf(name, sizeof name, "activate-%016llx.sock", static_cast<unsigned long long>(hash));
  return *temporary / name;
}

// Serves activation requests on the main loop without ever blocking it: each
// client is read from its own non-blocking source and dropped when it has not
// sent its request within kClientTimeoutMs; at most kMaxClients are served at
// once, later ones are closed at once.
struct SingleInstanceGuard::Listener {
  struct Client {
    Listener* owner = nullptr;
    UniqueFd fd;
    std::string received;
    guint read_source = 0;
    guint timeout_source = 0;
  };

  int fd = -1;
  guint source = 0;
  std::function<void()> on_activate;
  std::list<std::unique_ptr<Client>> clients;

  ~Listener() {
    if (source != 0) g_source_remove(source);
    while (!clients.empty()) drop(clients.front().get());
  }

  static gboolean on_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    contain("activation socket", [self] { self->accept_waiting(); });
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_client_readable(gint, GIOCondition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    return contain("activation request", [client] { return client->owner->read_request(client); });
  }

  static gboolean on_client_timeout(gpointer data) {
    auto* client = static_cast<Client*>(data);
    client->timeout_source = 0;  // removed by returning G_SOURCE_REMOVE
    client->owner->drop(client);
    return G_SOURCE_REMOVE;
  }

  void accept_waiting() {
    for (;;) {
      UniqueFd client(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.valid()) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: nothing more waiting
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      // The folder is private already; a peer of another user is still refused.
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) continue;
      if (clients.size() >= kMaxClients) continue;
      auto entry = std::make_unique<Client>();
      entry->owner = this;
      entry->fd = std::move(client);
      entry->read_source = g_unix_fd_add(entry->fd.get(), G_IO_IN, &on_client_readable, entry.get());
      entry->timeout_source = g_timeout_add(kClientTimeoutMs, &on_client_timeout, entry.get());
      clients.push_back(std::move(entry));
    }
  }

  // One non-blocking read; the request is answered once its line is complete.
  gboolean read_request(Client* client) {
    char chunk[kMaxRequestBytes];
    const ssize_t n = ::recv(client->fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) return finish(client);
    client->received.append(chunk, static_cast<std::size_t>(n));
    const auto end = client->received.find('\n');
    if (end == std::string::npos) {
      return client->received.size() < kMaxRequestBytes ? G_SOURCE_CONTINUE : finish(client);
    }
    if (client->received == kRequest) {
      if (on_activate) on_activate();
      // The answer is three bytes into an empty socket buffer: it never blocks.
      (void)::send(client->fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return finish(client);
  }

  // Ends a client from inside its own read callback (the source goes with G_SOURCE_REMOVE).
  gboolean finish(Client* client) {
    client->read_source = 0;
    drop(client);
    return G_SOURCE_REMOVE;
  }

  void drop(Client* client) {
    if (client->read_source != 0) g_source_remove(client->read_source);
    if (client->timeout_source != 0) g_source_remove(client->timeout_source);
    clients.remove_if([client](const std::unique_ptr<Client>& entry) { return entry.get() == client; });
  }
};

SingleInstanceGuard::SingleInstanceGuard(NamedLock lock, UniqueFd listen_fd)
    : lock_(std::move(lock)), listen_fd_(std::move(listen_fd)) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept = default;

void SingleInstanceGuard::listen(std::function<void()> on_activate) {
  if (!listen_fd_.valid() || listener_) return;
  listener_ = std::make_unique<Listener>();
  listener_->fd = listen_fd_.get();
  listener_->on_activate = std::move(on_activate);
  listener_->source = g_unix_fd_add(listen_fd_.get(), G_IO_IN, &Listener::on_ready, listener_.get());
}

std::expected<SingleInstanceResult, std::string> acquire_single_instance_guard(std::chrono::milliseconds activation_wait) {
  auto directory = named_lock_directory();
  if (!directory) return std::unexpected(std::string("the per-user lock folder is unavailable"));
  auto socket = activation_socket_path(*directory);
  if (!socket) return std::unexpected(socket.error());
  const std::filesystem::path& socket_path = *socket;

  auto lock = acquire_named_lock(kSingleInstanceLockName, std::chrono::milliseconds(0));
  if (!lock) {
    if (lock.error() == NamedLockError::TimedOut) {
      return SingleInstanceResult(AlreadyRunning{activate_running_instance(socket_path, activation_wait)});
    }
    return std::unexpected(std::string("cannot create the single-instance lock"));
  }

  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(errno_text("activation socket"));
  // Only the lock holder gets here, so a socket file left by an instance
  // that died is ours to replace.
  (void)::unlink(socket_path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return std::unexpected(errno_text("activation socket " + socket_path.string()));
  }
  return SingleInstanceResult(SingleInstanceGuard(std::move(*lock), std::move(fd)));
}

}  // namespace tolmak::platform::desktop
