// The serial command thread: calls run one at a time, in arrival order, never
// overlapping, off the window's main thread. Each answer is handed to the
// caller's completion on the command thread; the caller moves it where it
// needs it (the window marshals it back to its main thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/dispatcher.hpp"

namespace tolmak::shell {

class CommandQueue {
 public:
  using Completion = std::function<void(CommandReply)>;
  // Consulted on the command thread before the dispatcher; a reply it gives
  // is the call's answer. Test hosts script commands with it; the product
  // passes none.
  using Interceptor = std::function<std::optional<CommandReply>(std::string_view name)>;

  // `context` must outlive the queue's thread, which lives for the process.
  explicit CommandQueue(CommandContext& context, Interceptor interceptor = {});
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // False when the command thread could not be started.
  bool start();
  void submit(std::string name, json::Value args, Completion done);

 private:
  struct Call {
    std::string name;
    json::Value args;
    Completion done;
  };
  void run();

  CommandContext& context_;
  const Interceptor interceptor_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Call> calls_;  // guarded by mutex_
};

}  // namespace tolmak::shell
