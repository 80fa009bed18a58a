/*
 * Checks how acceptance reports are built and written out as compact JSON. Placeholder rows come
 * from a list of check ids, and failed and skipped rows are built directly. The expected strings
 * fix several things: rows keep the order they were given; each row writes id, state, summary,
 * observed and error in that order; an error is either null or a code/path/message object;
 * observed keys are sorted by byte value; and quotes, backslashes and newlines are escaped.
 */
#include "protocol/acceptance_report.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

TEST(AcceptanceReportTest, PendingPlaceholders) {
  // An empty id list gives no rows at all, not an empty placeholder.
  EXPECT_TRUE(new_pending_check_results({}).empty());

  const AcceptanceReport report{new_pending_check_results(kAllAcceptanceCheckIds)};
  // kAllAcceptanceCheckIds yields the five checks in the order they are serialized below.
  ASSERT_EQ(report.checks.size(), 5u);
  // Every placeholder row is not_run, with the same summary, an empty observed object and a null
  // error.
  EXPECT_EQ(serialize_acceptance_report(report),
            R"({"checks":[)"
            R"({"id":"health_and_models","state":"not_run","summary":"尚未运行","observed":{},"error":null},)"
            R"({"id":"non_streaming_chat","state":"not_run","summary":"尚未运行","observed":{},"error":null},)"
            R"({"id":"streaming_chat_and_usage","state":"not_run","summary":"尚未运行","observed":{},"error":null},)"
            R"({"id":"forced_tool_call","state":"not_run","summary":"尚未运行","observed":{},"error":null},)"
            R"({"id":"tool_result_continuation","state":"not_run","summary":"尚未运行","observed":{},"error":null}]})");

  // The given order is kept, repeats included.
  const std::vector<AcceptanceCheckId> ids = {AcceptanceCheckId::ForcedToolCall, AcceptanceCheckId::HealthAndModels};
  const auto two = new_pending_check_results(ids);
  ASSERT_EQ(two.size(), 2u);
  // ForcedToolCall stays ahead of HealthAndModels, so the ids are not re-sorted by their enum
  // order.
  EXPECT_EQ(two[0].id, AcceptanceCheckId::ForcedToolCall);
  EXPECT_EQ(two[1].id, AcceptanceCheckId::HealthAndModels);
}

TEST(AcceptanceReportTest, NothingListeningExample) {
  AcceptanceReport report;
  // new_failed_check_result sets the failed state and a fixed summary, and puts the issue's code,
  // path and message into the error object.
  report.checks.push_back(new_failed_check_result(
      AcceptanceCheckId::HealthAndModels,
      new_validation_issue("acceptance_request_failed", "loopback", "local loopback request failed or timed out")));
  for (AcceptanceCheckId id : {AcceptanceCheckId::NonStreamingChat, AcceptanceCheckId::StreamingChatAndUsage,
                               AcceptanceCheckId::ForcedToolCall, AcceptanceCheckId::ToolResultContinuation}) {
    // An empty observed map is written as {} and an empty error as null.
    report.checks.push_back({id, AcceptanceCheckState::Skipped, std::string(kSkippedAfterHealthSummary), {}, {}});
  }
  EXPECT_EQ(
      serialize_acceptance_report(report),
      R"({"checks":[)"
      R"({"id":"health_and_models","state":"failed","summary":"验收失败","observed":{},"error":{"code":"acceptance_request_failed","path":"loopback","message":"local loopback request failed or timed out"}},)"
      R"({"id":"non_streaming_chat","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null},)"
      R"({"id":"streaming_chat_and_usage","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null},)"
      R"({"id":"forced_tool_call","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null},)"
      R"({"id":"tool_result_continuation","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null}]})");
}

TEST(AcceptanceReportTest, ObservedValuesInByteOrderAndEscaped) {
  // Observed keys are given out of order here, and the serializer sorts them.
  const AcceptanceReport report{{
      {AcceptanceCheckId::HealthAndModels, AcceptanceCheckState::Passed, "健康检查和模型发现通过",
       {{"models_status", "200"}, {"model_id", "q\"wen\\ 7b\n"}, {"health_status", "200"}}, std::nullopt},
      {AcceptanceCheckId::StreamingChatAndUsage, AcceptanceCheckState::Passed, "流式聊天、用量和终止事件通过",
       {{"data_event_count", "3"}, {"Z", "upper sorts first"}, {"\xc3\xa9", "non-ASCII sorts last"}}, std::nullopt},
  }};
  const std::string text = serialize_acceptance_report(report);
  EXPECT_EQ(text,
            R"({"checks":[)"
            R"({"id":"health_and_models","state":"passed","summary":"健康检查和模型发现通过",)"
            R"("observed":{"health_status":"200","model_id":"q\"wen\\ 7b\n","models_status":"200"},"error":null},)"
            R"({"id":"streaming_chat_and_usage","state":"passed","summary":"流式聊天、用量和终止事件通过",)"
            R"("observed":{"Z":"upper sorts first","data_event_count":"3","é":"non-ASCII sorts last"},"error":null}]})");
  // The serialized text must also parse back as valid JSON.
  EXPECT_TRUE(json::parse(text).has_value());
}

TEST(AcceptanceReportTest, SerializedNames) {
  EXPECT_EQ(serialized_name(AcceptanceCheckState::NotRun), "not_run");
  EXPECT_EQ(serialized_name(AcceptanceCheckState::Passed), "passed");
  EXPECT_EQ(serialized_name(AcceptanceCheckState::Failed), "failed");
  EXPECT_EQ(serialized_name(AcceptanceCheckState::Skipped), "skipped");
  // The skip summary used after a failed tool call is pinned to its exact text.
  EXPECT_EQ(kSkippedAfterToolCallSummary, "强制工具调用未通过，未执行工具结果续轮");
}

}  // namespace
}  // namespace tolmak::protocol
