#include "shell/command_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/support/command_context_fixture.hpp"

namespace tolmak::shell {
namespace {

using testing::TestCommandContext;

// The queue's thread lives for the process, so the queue and its context do too.
CommandQueue& started_queue() {
  auto* fixture = new TestCommandContext(true);
  auto* queue = new CommandQueue(fixture->context);
  EXPECT_TRUE(queue->start());
  return *queue;
}

TEST(CommandQueue, AnswersInArrivalOrderAndServesOnAfterAThrowingCompletion) {
  CommandQueue& queue = started_queue();
  std::vector<std::string> answered;  // touched only by the command thread until `last` is set
  std::promise<void> last;
  queue.submit("machine_compatibility", json::Value::object(), [](CommandReply) {
    throw std::runtime_error("delivery failed");
  });
  queue.submit("no_such_command", json::Value::object(),
               [&answered](CommandReply reply) { answered.push_back(reply.payload); });
  queue.submit("machine_compatibility", json::Value::object(), [&answered, &last](CommandReply reply) {
    answered.push_back(reply.payload);
    last.set_value();
  });
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the command thread stopped after a completion threw";
  EXPECT_EQ(answered, (std::vector<std::string>{"Command no_such_command not found", R"({"state":"incompatible"})"}));
}

}  // namespace
}  // namespace tolmak::shell
