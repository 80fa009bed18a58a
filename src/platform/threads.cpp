/*
 * Starts named POSIX threads and records each started thread's full name. start_thread builds the
 * attributes and passes the name and body to thread_main in a heap Start, which the new thread
 * owns. It records the name only after creation succeeds, then detaches the thread, joins it or
 * keeps the handle. JoinableThread stores a kept pthread_t as unsigned long and detaches it when
 * dropped without join().
 */
#include "platform/threads.hpp"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tolmak::platform {
namespace {

// Names only grow, under the mutex, in the order the start_thread calls reached the push.
struct Registry {
  std::mutex mutex;
  std::vector<std::string> names;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached threads may outlive exit
  return *r;
}

struct Start {
  ThreadName name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Takes ownership of the Start from start_thread, so it is freed however the body ends.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // An empty short name falls back to the full name. For example, a 23-byte full name becomes its
  // first 15 bytes.
  std::string os_name = start->name.short_.empty() ? start->name.full : start->name.short_;
  if (os_name.size() > 15) os_name.resize(15);
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    start->body();
  } catch (...) {
    // Nothing leaves a thread's top: the thread ends, the process goes on.
  }
  return nullptr;
}

enum class After { Detach, Join, Keep };

bool start_thread(ThreadName name, std::function<void()> body, ThreadOptions options, After after,
                  pthread_t* kept = nullptr) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A stack size of 0 keeps the default. A size pthread rejects fails the spawn before any thread
  // exists.
  if (options.stack_size != 0 && pthread_attr_setstacksize(&attr, options.stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  // The full name is copied before name moves into Start, because the new thread may free Start
  // before the registry push.
  const std::string full = name.full;
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // On failure no thread received start, so it is deleted here; otherwise thread_main owns it.
    delete start;
    return false;
  }
  {
    std::lock_guard<std::mutex> l(registry().mutex);
    registry().names.push_back(full);
  }
  switch (after) {
    case After::Detach: pthread_detach(thread); break;
    case After::Join: pthread_join(thread, nullptr); break;
    // Keep needs a non-null kept pointer; only spawn_joinable passes one.
    case After::Keep: *kept = thread; break;
  }
  return true;
}

}  // namespace

bool spawn_detached(ThreadName name, std::function<void()> body, ThreadOptions options) {
  return start_thread(std::move(name), std::move(body), options, After::Detach);
}

bool run_on_thread_and_join(ThreadName name, std::function<void()> body, ThreadOptions options) {
  return start_thread(std::move(name), std::move(body), options, After::Join);
}

static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // A thread being overwritten is detached so its resources are released when it ends.
    if (started_) pthread_detach(static_cast<pthread_t>(handle_));
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

JoinableThread::~JoinableThread() {
  if (started_) pthread_detach(static_cast<pthread_t>(handle_));
}

void JoinableThread::join() {
  if (!started_) return;
  // started_ is cleared before joining, so a second join() returns at once.
  started_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

std::optional<JoinableThread> spawn_joinable(ThreadName name, std::function<void()> body, ThreadOptions options) {
  pthread_t thread{};
  if (!start_thread(std::move(name), std::move(body), options, After::Keep, &thread)) return std::nullopt;
  JoinableThread joinable;
  joinable.handle_ = static_cast<unsigned long>(thread);
  joinable.started_ = true;
  return joinable;
}

std::vector<std::string> started_thread_names() {
  std::lock_guard<std::mutex> l(registry().mutex);
  return registry().names;
}

}  // namespace tolmak::platform
