#include "descriptor_pressure.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace tolmak::testing {
namespace {

// Closes first..last (inclusive) when that span is not empty.
void close_span(int first, unsigned last) {
  if (first < 0 || static_cast<unsigned>(first) > last) return;
  (void)::syscall(SYS_close_range, static_cast<unsigned>(first), last, 0);
}

// The three standard descriptors and the two pipe ends.
constexpr std::size_t kChildKeeps = 5;

// Burst connections a child holds at once at most, whatever room an
// unlimited descriptor limit would leave.
constexpr std::size_t kMostBurstConnections = 1 << 16;

// Where one connection is: its handshake, then its batch of requests;
// cleared when it opens.
struct Batch {
  bool connecting = false;   // its handshake is under way
  std::size_t sent = 0;      // bytes of the batch written
  std::size_t answered = 0;  // status lines read
  std::size_t matched = 0;   // bytes of the status line's start matched so far, which a read may split
};

// What the child changes as it floods, all sized before the fork. Slots
// [0, connections) are the regular connections, the burst connections'
// slots follow, and the control pipe comes last.
struct FloodState {
  std::vector<pollfd> fds;
  std::vector<Batch> batches;             // one per connection slot
  std::vector<long long> refresh_at;      // one per regular connection: its next refresh is due then (monotonic ms)
  std::vector<char> opened;               // one per regular connection: its handshake has completed once
  std::vector<std::size_t> free_slots;    // the first `free` entries are burst slots not in use
  std::size_t free = 0;
  std::size_t unopened = 0;               // regular connections not yet opened once
};

// Everything the child works with.
struct FloodPlan {
  const FloodOptions& options;
  const sockaddr_in& address;
  const std::string& batch;  // `copies` copies of the request
  std::size_t copies;
  std::size_t slots;  // burst connections held at most at once
  FloodState& state;
};

// From here on in the child: system calls only, since the parent has threads.
long long monotonic_ms() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool is_burst(const FloodPlan& plan, std::size_t i) { return i >= plan.options.connections; }

// What connection i sends: a burst connection its one request.
const std::string& bytes_of(const FloodPlan& plan, std::size_t i) {
  return is_burst(plan, i) ? plan.options.request : plan.batch;
}

// A socket whose connect has started (`connecting`) or already completed;
// -1 when it could not be started.
int open_one(const sockaddr_in& address, bool& connecting) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  connecting = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  if (connecting && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How the handshake of a socket that polled writable or failed ended: 0 when
// it completed, else the error it ended with.
int handshake_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 ? error : errno;
}

// Writes what the socket takes of the rest of the batch; false once the
// connection has failed. The server may be slow to read, so this never waits.
bool send_rest(int fd, Batch& batch, const std::string& bytes) {
  while (batch.sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + batch.sent, bytes.size() - batch.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      batch.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
  return true;
}

// Counts the status lines in what was read. "HTTP/1.1 " has its only 'H'
// first, so a mismatch restarts the match at this byte.
void count_answers(Batch& batch, const char* bytes, std::size_t size) {
  static constexpr char kStatusStart[] = "HTTP/1.1 ";
  constexpr std::size_t kLength = sizeof kStatusStart - 1;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] == kStatusStart[batch.matched]) {
      if (++batch.matched == kLength) {
        ++batch.answered;
        batch.matched = 0;
      }
    } else {
      batch.matched = bytes[i] == 'H' ? 1 : 0;
    }
  }
}

// What connection i polls for: the end of its handshake, else its answers
// and room for the rest of its batch.
void watch(const FloodPlan& plan, std::size_t i) {
  const Batch& batch = plan.state.batches[i];
  const bool unsent = batch.sent < bytes_of(plan, i).size();
  plan.state.fds[i].events = static_cast<short>(batch.connecting ? POLLOUT : POLLIN | (unsent ? POLLOUT : 0));
}

void note_opened(const FloodPlan& plan, std::size_t i) {
  FloodState& s = plan.state;
  if (is_burst(plan, i) || s.opened[i] != 0) return;
  s.opened[i] = 1;
  --s.unopened;
}

// Connection i has completed its handshake: it sends what it owes. False
// once the connection has failed.
bool start(const FloodPlan& plan, std::size_t i) {
  FloodState& s = plan.state;
  const int fd = s.fds[i].fd;
  s.batches[i].connecting = false;
  note_opened(plan, i);
  const std::string& first = plan.options.first_bytes;
  if (!is_burst(plan, i) && !first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return send_rest(fd, s.batches[i], bytes_of(plan, i));
}

// Opens connection i and starts its first batch once it is connected; its
// descriptor is -1 when it could not be opened.
void open_at(const FloodPlan& plan, std::size_t i) {
  FloodState& s = plan.state;
  s.batches[i] = Batch{};
  bool connecting = false;
  s.fds[i].fd = open_one(plan.address, connecting);
  s.fds[i].revents = 0;
  s.batches[i].connecting = connecting;
  if (s.fds[i].fd >= 0 && !connecting && !start(plan, i)) {
    ::close(s.fds[i].fd);
    s.fds[i].fd = -1;
  }
  watch(plan, i);
}

// Closes connection i: a burst connection gives back its slot, a regular
// one opens again if the flood reopens.
void end_at(const FloodPlan& plan, std::size_t i) {
  FloodState& s = plan.state;
  ::close(s.fds[i].fd);
  s.fds[i].fd = -1;
  if (is_burst(plan, i)) {
    s.free_slots[s.free++] = i;
    return;
  }
  if (plan.options.reopen) open_at(plan, i);
}

// Opens the next burst in free slots; a connection that finds no slot or
// no descriptor is skipped.
void open_burst(const FloodPlan& plan) {
  FloodState& s = plan.state;
  for (std::size_t n = 0; n < plan.options.burst && s.free > 0; ++n) {
    const std::size_t i = s.free_slots[--s.free];
    open_at(plan, i);
    if (s.fds[i].fd < 0) s.free_slots[s.free++] = i;
  }
}

// Finishes connection i's handshake, or reads what it has, sends what its
// batch still owes, and starts the next batch once the last is answered. A
// burst connection leaves once answered.
void serve(const FloodPlan& plan, std::size_t i) {
  pollfd& p = plan.state.fds[i];
  Batch& batch = plan.state.batches[i];
  const std::string& bytes = bytes_of(plan, i);
  if (batch.connecting) {
    const int error = handshake_error(p.fd);
    // A reset comes after the handshake: the server took the connection and
    // ended it before this poll. A refused first connect means that nothing
    // listens; the child ends, so wait_opened fails at once.
    if (error == ECONNRESET) note_opened(plan, i);
    if (error == ECONNREFUSED && !is_burst(plan, i) && plan.state.opened[i] == 0) ::_exit(1);
    if (error != 0 || !start(plan, i)) {
      end_at(plan, i);
      return;
    }
    watch(plan, i);
    return;
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char scratch[16 * 1024];
    const ssize_t got = ::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      end_at(plan, i);
      return;
    }
    if (got > 0 && !bytes.empty()) count_answers(batch, scratch, static_cast<std::size_t>(got));
  }
  if (bytes.empty()) return;
  if (is_burst(plan, i) && batch.answered > 0) {
    end_at(plan, i);
    return;
  }
  const bool answered = batch.sent == bytes.size() && batch.answered >= plan.copies;
  if (answered && !plan.options.hold && !is_burst(plan, i)) batch = Batch{};
  if (!send_rest(p.fd, batch, bytes)) {
    end_at(plan, i);
    return;
  }
  watch(plan, i);
}

[[noreturn]] void run_flood(const FloodPlan& plan, int status, int control) {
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
  FloodState& s = plan.state;
  const std::size_t count = plan.options.connections;
  const std::size_t total = count + plan.slots;  // the control pipe's slot
  for (std::size_t i = 0; i < count; ++i) {
    open_at(plan, i);
    if (s.fds[i].fd < 0) ::_exit(1);
  }
  s.fds[total] = pollfd{control, POLLIN, 0};
  const long long period = plan.options.refresh.count();
  const long long burst_period = std::max<long long>(plan.options.burst_period.count(), 1);
  const bool bursts = plan.options.burst > 0 && plan.slots > 0;
  bool all_opened = false;
  long long next_burst = 0;
  for (;;) {
    long long now = monotonic_ms();
    if (!all_opened && s.unopened == 0) {
      if (::write(status, "o", 1) != 1) ::_exit(1);
      all_opened = true;
      // Connection i's turn to be refreshed comes (i + 1) / count into each period.
      for (std::size_t i = 0; i < count && period > 0; ++i) {
        s.refresh_at[i] = now + static_cast<long long>(i + 1) * period / static_cast<long long>(count);
      }
      next_burst = now;
    }
    if (all_opened && bursts && now >= next_burst) {
      open_burst(plan);
      // A pass that came late moves the next burst on rather than opening two at once.
      next_burst = std::max(next_burst + burst_period, now + 1);
    }
    int wait = period > 0 ? 10 : 100;
    if (all_opened && bursts) wait = static_cast<int>(std::clamp<long long>(next_burst - now, 0, wait));
    const int ready = ::poll(s.fds.data(), total + 1, wait);
    if (ready < 0 && errno != EINTR) ::_exit(2);
    if (s.fds[total].revents != 0) ::_exit(0);  // the parent is done
    now = monotonic_ms();
    for (std::size_t i = 0; i < count; ++i) {
      if (s.fds[i].fd < 0) {
        if (plan.options.reopen) open_at(plan, i);
        continue;
      }
      if (all_opened && period > 0 && now >= s.refresh_at[i]) {
        // A pass that came late moves the turn on rather than refreshing twice.
        s.refresh_at[i] = std::max(s.refresh_at[i] + period, now + 1);
        ::close(s.fds[i].fd);
        open_at(plan, i);
        continue;
      }
      if (s.fds[i].revents != 0) serve(plan, i);
    }
    for (std::size_t i = count; i < total; ++i) {
      if (s.fds[i].fd >= 0 && s.fds[i].revents != 0) serve(plan, i);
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
  // Everything the child uses is allocated before the fork.
  const std::size_t copies = std::max<std::size_t>(options.pipelined, 1);
  std::string batch;
  for (std::size_t i = 0; i < copies && !options.request.empty(); ++i) batch += options.request;
  const std::size_t room = flood_room();
  const std::size_t slots =
      options.burst > 0 && room > options.connections
          ? std::min(room - options.connections, kMostBurstConnections)
          : 0;
  FloodState state;
  state.fds.resize(options.connections + slots + 1, pollfd{-1, 0, 0});
  state.batches.resize(options.connections + slots);
  state.refresh_at.resize(options.connections);
  state.opened.resize(options.connections);
  state.free_slots.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) state.free_slots[i] = options.connections + slots - 1 - i;
  state.free = slots;
  state.unopened = options.connections;
  const FloodPlan plan{options, address, batch, copies, slots, state};
  int status[2];
  int control[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(status[0]);
    ::close(status[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) run_flood(plan, status[1], control[0]);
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

std::size_t flood_room() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_max == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return files.rlim_max > kChildKeeps ? static_cast<std::size_t>(files.rlim_max) - kChildKeeps : 0;
}

std::size_t open_descriptor_count() {
  DescriptorCounter counter;
  const std::size_t entries = counter.count();
  return entries > 0 ? entries - 1 : 0;  // less the listing's own
}

DescriptorCounter::DescriptorCounter() : directory_(::opendir("/proc/self/fd")) {}

DescriptorCounter::~DescriptorCounter() {
  if (directory_ != nullptr) ::closedir(directory_);
}

std::size_t DescriptorCounter::count() {
  if (directory_ == nullptr) return 0;
  ::rewinddir(directory_);  // the listing is made afresh from its start
  std::size_t entries = 0;
  while (const dirent* entry = ::readdir(directory_)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  return entries;
}

}  // namespace tolmak::testing
