// Descriptor pressure for tests of servers: this process's soft descriptor
// limit lowered to what a desktop session gets, and floods of loopback
// connections from a child process, whose descriptors do not count against
// this process's limit.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolmak::testing {

// Lowers this process's soft descriptor limit to `soft` (never raises it;
// the hard limit stays) until it goes away, then restores the old one.
class ScopedSoftDescriptorLimit {
 public:
  explicit ScopedSoftDescriptorLimit(std::size_t soft);
  ~ScopedSoftDescriptorLimit();
  ScopedSoftDescriptorLimit(const ScopedSoftDescriptorLimit&) = delete;
  ScopedSoftDescriptorLimit& operator=(const ScopedSoftDescriptorLimit&) = delete;

  // Whether the soft limit is now at most the one asked for: a test that
  // runs under a higher one could not show what it is about.
  bool in_force() const;

 private:
  unsigned long long soft_ = 0;
  unsigned long long previous_ = 0;
  bool changed_ = false;
};

struct FloodOptions {
  std::uint16_t port = 0;
  std::size_t connections = 2000;
  std::string first_bytes;  // sent on every connection once it is open; empty: none
  // A whole request sent on every connection once it is open, `pipelined`
  // copies in one write. Answers are counted by their status lines; once
  // every answer to a batch has come, the next batch goes. Empty: nothing
  // is sent but `first_bytes`, and whatever comes back is dropped.
  std::string request;
  std::size_t pipelined = 1;  // at least one
  // The first batch only: once it is answered the connection is kept, idle,
  // for as long as the server keeps it.
  bool hold = false;
  // Opens a connection again as soon as the server ends it, as an attacker
  // keeping the flood up would.
  bool reopen = true;
  // Every connection is closed and opened again once a period, their turns
  // spread evenly over it, so none stays idle for long; 0: never.
  std::chrono::milliseconds refresh{0};
  // Once every connection above has opened, `burst` more connections are
  // opened every `burst_period`, each sending `request` once, whole, and
  // closing once its answer's status line has come or the server ended it;
  // they are never reopened. The child holds as many of them at once as the
  // descriptors its connections leave (see flood_room) and skips a burst
  // connection that finds none.
  std::size_t burst = 0;
  std::chrono::milliseconds burst_period{200};
};

// A child process holding `connections` connections to 127.0.0.1:port
// (raising its own soft limit to its hard one to fit them; see
// flood_room). Every connect is non-blocking: a server that stops accepting
// leaves handshakes waiting in its listen queue, and a flood that waited
// with them would stop flooding. A connection whose handshake fails counts
// as ended. Killed and reaped when the object goes away.
class ConnectionFlood {
 public:
  explicit ConnectionFlood(const FloodOptions& options);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits until every connection (bursts aside) has completed its handshake
  // once; false when the child failed to open one or `limit` passed first.
  bool wait_opened(std::chrono::milliseconds limit);

 private:
  pid_t child_ = -1;
  int status_ = -1;   // the child writes one byte here once all are open
  int control_ = -1;  // closing it tells the child to end
};

// How many connections a flooding child can hold: the hard descriptor limit,
// which its soft limit is raised to, less the descriptors it keeps besides.
std::size_t flood_room();

// How many descriptors this process holds now.
std::size_t open_descriptor_count();

// Counts this process's descriptors through a listing of /proc/self/fd
// opened once and read afresh for every count: unlike open_descriptor_count,
// a count taken while the process is at its descriptor limit needs no
// descriptor of its own. The listing's own descriptor is among those
// counted. One thread at a time.
class DescriptorCounter {
 public:
  DescriptorCounter();
  ~DescriptorCounter();
  DescriptorCounter(const DescriptorCounter&) = delete;
  DescriptorCounter& operator=(const DescriptorCounter&) = delete;

  // 0 when the listing could not be opened.
  std::size_t count();

 private:
  DIR* directory_ = nullptr;
};

}  // namespace tolmak::testing
