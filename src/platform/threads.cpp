#include "platform/threads.hpp"

#include <pthread.h>

#include <memory>
#include <mutex>

namespace tolmak::platform {
namespace {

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
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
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

bool start_thread(ThreadName name, std::function<void()> body, ThreadOptions options, bool detach) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (options.stack_size != 0 && pthread_attr_setstacksize(&attr, options.stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  const std::string full = name.full;
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  {
    std::lock_guard<std::mutex> l(registry().mutex);
    registry().names.push_back(full);
  }
  if (detach) {
    pthread_detach(thread);
  } else {
    pthread_join(thread, nullptr);
  }
  return true;
}

}  // namespace

bool spawn_detached(ThreadName name, std::function<void()> body, ThreadOptions options) {
  return start_thread(std::move(name), std::move(body), options, true);
}

bool run_on_thread_and_join(ThreadName name, std::function<void()> body, ThreadOptions options) {
  return start_thread(std::move(name), std::move(body), options, false);
}

std::vector<std::string> started_thread_names() {
  std::lock_guard<std::mutex> l(registry().mutex);
  return registry().names;
}

}  // namespace tolmak::platform
