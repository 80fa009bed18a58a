#include "shell/command_queue.hpp"

#include <utility>

#include "platform/threads.hpp"

namespace tolmak::shell {

CommandQueue::CommandQueue(CommandContext& context, Interceptor interceptor)
    : context_(context), interceptor_(std::move(interceptor)) {}

bool CommandQueue::start() {
  return platform::spawn_detached({"tolmak-command-dispatch", "tlk-commands"}, [this] { run(); });
}

void CommandQueue::submit(std::string name, json::Value args, Completion done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{std::move(name), std::move(args), std::move(done)});
  }
  ready_.notify_one();
}

void CommandQueue::run() {
  for (;;) {
    Call call;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return !calls_.empty(); });
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    CommandReply reply;
    try {
      std::optional<CommandReply> scripted;
      if (interceptor_) scripted = interceptor_(call.name);
      reply = scripted ? std::move(*scripted) : dispatch_command(context_, call.name, call.args);
    } catch (...) {
      // A body that failed an internal invariant ends only its own call.
      reply = CommandReply{false, "Command " + call.name + " failed"};
    }
    if (!call.done) continue;
    try {
      call.done(std::move(reply));
    } catch (...) {
      // The caller's delivery failed: that answer is lost (a bridge call
      // whose responder is dropped is still rejected), the thread serves on.
    }
  }
}

}  // namespace tolmak::shell
