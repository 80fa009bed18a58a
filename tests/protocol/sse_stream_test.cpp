/*
 * Checks validate_sse_stream, which reads a server-sent-events body line by line, joins
 * consecutive data lines into one JSON event, and returns either a summary or the first validation
 * issue. The summary holds the parsed events, a done flag, flags for content and tool-call deltas,
 * and the last usage seen. One table pins every summary field for accepted bodies. Another pins
 * the code, path and message of the first issue for refused bodies. A last test drives
 * finish_sse_event directly; that is the step that closes a pending event.
 */
#include "protocol/sse_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/protocol_test_support.hpp"

namespace tolmak::protocol {
namespace {

using test::ExpectedIssue;
using test::issue_of;

// The events of a summary as one compact JSON array.
std::string events_json(const SseStreamSummary& summary) {
  // The events are copied into one array so the whole list compares as a single string, and a
  // mismatch prints every event at once. The expected strings list object keys in sorted order
  // rather than input order, as the "last usage wins" case shows.
  json::Value events = json::Value::array();
  for (const json::Value& e : summary.events) events.push_back(e);
  return json::dump_compact(events);
}

// done turns true only when a data value, after its leading whitespace is trimmed, equals the
// [DONE] marker. The content flag is set only by a non-empty content string, and the tool-call
// flag only by a non-empty tool_calls array.
TEST(SseStreamTest, SummaryOfAcceptedStreams) {
  struct Case {
    const char* name;
    std::string body;
    std::string events;
    bool done;
    bool content;
    bool tool_calls;
    std::optional<TokenUsage> usage;
  };
  // In "two halves of one object join", the data values {"a": and 1} are joined before parsing,
  // giving {"a":1}. Comment and id lines between data lines do not end the event; only a blank
  // line or the end of the body does. In "last usage wins", the middle event has no usage and
  // leaves the first in place, and the third event replaces it with 5, 6, 7.
  const std::vector<Case> cases = {
      {"empty text", "", "[]", false, false, false, std::nullopt},
      {"only blank lines", "\n\n\r\n", "[]", false, false, false, std::nullopt},
      {"one object without line feed", "data: {}", "[{}]", false, false, false, std::nullopt},
      {"DONE without space", "data:[DONE]", "[]", true, false, false, std::nullopt},
      {"DONE after several spaces", "data:    [DONE]\n\n", "[]", true, false, false, std::nullopt},
      {"DONE with CRLF", "data: [DONE]\r\n\r\n", "[]", true, false, false, std::nullopt},
      {"leading Unicode space trimmed", "data:\u3000\t{}\n", "[{}]", false, false, false, std::nullopt},
      {"second DONE changes nothing", "data: {}\n\ndata: [DONE]\n\ndata: [DONE]\n\n", "[{}]", true, false, false,
       std::nullopt},
      {"two halves of one object join", "data: {\"a\":\ndata: 1}\n\n", R"([{"a":1}])", false, false, false,
       std::nullopt},
      {"comment and id do not split an event", "data: {\"a\":\n: keep-alive\nid: 7\ndata: 2}\n\n", R"([{"a":2}])",
       false, false, false, std::nullopt},
      {"event and retry lines are ignored", "event: error\nretry: 10\n\nevent: x\ndata: {\"b\":1}\n\n", R"([{"b":1}])",
       false, false, false, std::nullopt},
      {"line of carriage returns ends the event", "data: {}\n\r\r\ndata: {\"b\":1}\r\r\n", R"([{},{"b":1}])", false,
       false, false, std::nullopt},
      {"pending event ends at end of text", "data: {\"a\":1}\n\ndata: {\"b\":2}", R"([{"a":1},{"b":2}])", false, false,
       false, std::nullopt},
      {"last usage wins",
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n"
       "data: {\"id\":\"x\"}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6,\"total_tokens\":7}}\n\ndata: [DONE]\n\n",
       R"([{"usage":{"completion_tokens":2,"prompt_tokens":1}},{"id":"x"},)"
       R"({"usage":{"completion_tokens":6,"prompt_tokens":5,"total_tokens":7}}])",
       true, false, false, TokenUsage{5, 6, 7}},
      {"null and empty content set nothing",
       "data: {\"choices\":[{\"delta\":{\"content\":null}},{\"delta\":{\"content\":\"\"}},{\"index\":1}]}\n\n",
       R"([{"choices":[{"delta":{"content":null}},{"delta":{"content":""}},{"index":1}]}])", false, false, false,
       std::nullopt},
      {"content of one space sets the flag",
       "data: {\"choices\":[{\"delta\":{\"content\":\" \"},\"finish_reason\":5}]}\n\n",
       R"([{"choices":[{"delta":{"content":" "},"finish_reason":5}]}])", false, true, false, std::nullopt},
      {"empty tool_calls set nothing, unexamined elements set the flag",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n\ndata: {\"choices\":[{\"delta\":{\"tool_calls\":[5]}}]}",
       R"([{"choices":[{"delta":{"tool_calls":[]}}]},{"choices":[{"delta":{"tool_calls":[5]}}]}])", false, false, true,
       std::nullopt},
      {"empty choices and unexamined event keys", "data: {\"choices\":[],\"model\":null,\"created\":\"x\"}\n\n",
       R"([{"choices":[],"created":"x","model":null}])", false, false, false, std::nullopt},
  };
  // SCOPED_TRACE names the case in any failure. ASSERT_TRUE ends the whole test before a failed
  // result is dereferenced, printing its serialized issue.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = validate_sse_stream(c.body);
    ASSERT_TRUE(summary.has_value()) << serialize_validation_issue(summary.error());
    EXPECT_EQ(events_json(*summary), c.events);
    EXPECT_EQ(summary->done, c.done);
    EXPECT_EQ(summary->has_content_delta, c.content);
    EXPECT_EQ(summary->has_tool_call_delta, c.tool_calls);
    // usage is compared as an optional TokenUsage, so a stream without any usage object must leave
    // it empty, not filled with zeros.
    EXPECT_EQ(summary->usage, c.usage);
  }
}

// Each body breaks one rule. Line-level and parse faults report the bare path sse or sse.data,
// while faults inside an event's fields add the index of the data event, as in sse.data[1].usage.
TEST(SseStreamTest, RefusesWithTheFirstIssue) {
  const ExpectedIssue bad_line{"invalid_sse_line", "sse", "unsupported SSE line"};
  const ExpectedIssue bad_json{"invalid_sse_json", "sse.data", "data event is not valid JSON"};
  const ExpectedIssue after_done{"invalid_sse_order", "sse", "received data after terminal [DONE] event"};
  // A JSON value that is not an object also reports the bare sse.data path; only checks on fields
  // inside an object add the event index.
  const ExpectedIssue not_object{"invalid_type", "sse.data", "expected a JSON object"};
  struct Case {
    const char* name;
    std::string body;
    ExpectedIssue issue;
  };
  // "order is checked before JSON" shows the after-[DONE] issue winning even though the later data
  // is not JSON. "malformed line after a bad usage" shows that a bad line later in the body beats
  // a bad usage in an earlier event. "first bad event wins" and "usage checked before choices"
  // show that field checks go event by event, with usage checked before choices within an event.
  // The deep-nesting case of 129 arrays is refused as bad JSON.
  const std::vector<Case> cases = {
      {"DONE followed by a space", "data: [DONE] \n\n", bad_json},
      {"carriage return inside a line is ordinary", "data: [DONE]\r \n", bad_json},
      {"empty data value", "data:\n\n", bad_json},
      {"two objects without a blank line between", "data: {}\ndata: {}\n", bad_json},
      {"cut-off object", "data: {\"a\":1\n\n", bad_json},
      {"invalid UTF-8", "data: \"\xff\"\n\n", bad_json},
      {"nesting too deep", "data: " + std::string(129, '[') + std::string(129, ']') + "\n\n", bad_json},
      {"JSON event after DONE", "data: {}\n\ndata: [DONE]\n\ndata: {}\n\n", after_done},
      {"order is checked before JSON", "data: [DONE]\n\ndata: nope\n\n", after_done},
      {"DONE split over two data lines", "data: [DONE]\ndata: [DONE]\n\n", bad_json},
      {"array event", "data: [1]\n\n", not_object},
      {"number event", "data: 5", not_object},
      {"capital D", "Data: {}\n", bad_line},
      {"line of one space", "data: {}\n \n", bad_line},
      {"data without colon", "data\n", bad_line},
      {"leading space before field", " data: {}\n", bad_line},
      {"upper-case event field", "EVENT: x\n", bad_line},
      {"malformed line after a bad usage", "data: {\"usage\":null}\n\nbogus\n", bad_line},
      {"bad JSON after a bad usage", "data: {\"usage\":null}\n\ndata: {\n\n", bad_json},
      {"null usage", "data: {}\n\ndata: {\"usage\":null}\n\n", {"invalid_type", "sse.data[1].usage", "expected a JSON object"}},
      {"usage without completion_tokens", "data: {\"usage\":{\"prompt_tokens\":1}}\n\n",
       {"missing_field", "sse.data[0].usage.completion_tokens", "required field is missing"}},
      {"negative total_tokens", "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":-2}}",
       {"invalid_type", "sse.data[0].usage.total_tokens", "expected a non-negative integer"}},
      {"usage checked before choices", "data: {\"choices\":5,\"usage\":[]}\n\n",
       {"invalid_type", "sse.data[0].usage", "expected a JSON object"}},
      {"first bad event wins", "data: {\"choices\":{}}\n\ndata: {\"usage\":null}\n\n",
       {"invalid_type", "sse.data[0].choices", "expected a JSON array"}},
      {"null choices", "data: {\"choices\":null}\n\n", {"invalid_type", "sse.data[0].choices", "expected a JSON array"}},
      {"choice not object", "data: {\"choices\":[{},5]}\n\n",
       {"invalid_type", "sse.data[0].choices[1]", "expected a JSON object"}},
      {"null delta", "data: {\"choices\":[{\"delta\":null}]}\n\n",
       {"invalid_type", "sse.data[0].choices[0].delta", "expected a JSON object"}},
      {"numeric content", "data: {}\n\ndata: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n",
       {"invalid_type", "sse.data[1].choices[0].delta.content", "expected a string or null"}},
      {"null tool_calls", "data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}\n\n",
       {"invalid_type", "sse.data[0].choices[0].delta.tool_calls", "expected a JSON array"}},
  };
  // issue_of turns an accepted result into a placeholder issue that never equals an expected one,
  // so a body that wrongly passes still fails here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_of(validate_sse_stream(c.body)), c.issue.issue());
  }
}

// finish_sse_event takes the pending data-line views, the done flag and the event list. It parses
// the joined views, appends the resulting event, and empties the pending list so the next call
// starts a fresh event.
TEST(SseStreamTest, FinishEventEmptiesPendingLines) {
  const std::string body = "{\"a\":\n1}";
  // The views point into body, which must outlive them. They hold {"a": and 1}, the two halves on
  // either side of the line feed.
  std::vector<std::string_view> pending = {std::string_view(body).substr(0, 5), std::string_view(body).substr(6)};
  bool done = false;
  std::vector<json::Value> events;
  EXPECT_EQ(finish_sse_event(pending, done, events), std::nullopt);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::dump_compact(events[0]), R"({"a":1})");
  // Nothing pending: nothing happens.
  EXPECT_EQ(finish_sse_event(pending, done, events), std::nullopt);
  EXPECT_EQ(events.size(), 1u);
  // done stays false because no pending value was ever the [DONE] marker.
  EXPECT_FALSE(done);
}

}  // namespace
}  // namespace tolmak::protocol
