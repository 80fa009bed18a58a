/*
 * Checks, byte for byte, that the translating body turns an upstream stream of chat-completion
 * chunks into message_start, content_block_start/delta/stop, message_delta and message_stop
 * events. The helpers near the top write each expected event out literally, with JSON keys in
 * alphabetical order, so the translator's key order and escaping must match exactly. expect_stream
 * runs each StreamCase through a LimitedUpstreamBody over a ScriptedReader under nine pairings of
 * client buffer and upstream read size, and compares the bytes and the final read error. The last
 * test bypasses the body and calls translate_openai_stream_chunk on a StreamTranslationState
 * directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gateway/body_reading.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/sse_translating_body.hpp"
#include "gateway/stream_translation.hpp"
#include "support/scripted_reader.hpp"

namespace tolmak::gateway {
namespace {

using scripted::drain;
using scripted::Drained;
using scripted::ReaderLog;
using scripted::ScriptedReader;
using scripted::ScriptError;
using scripted::ScriptStep;

// Passed as the model of every translating body; the fallback cases show it is also the model that
// message_start reports when the first chunk carries none.
constexpr std::string_view kModel = "tolmak3.8-27b";

// Expected wire bytes, one event each; the JSON is written out literally.
std::string event(std::string_view name, std::string_view data) {
  // Each expected event is a two-field block that a blank line ends, so a concatenation of these
  // strings is the complete client byte stream.
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
// The defaults are what the translator writes when the first chunk lacks id or model or has them
// empty, as the fallback cases show; later chunks never change them.
std::string message_start(std::string_view id = "msg_tolmak_local_gateway", std::string_view model = kModel) {
  // Usage always starts at zero here; the real counts only appear in message_delta at the end.
  return event("message_start", R"({"message":{"content":[],"id":")" + std::string(id) + R"(","model":")" +
                                    std::string(model) +
                                    R"(","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})");
}
// `n` is the block index the translator assigns, counted across all block kinds, not per kind.
std::string text_start(int n) {
  return event("content_block_start",
               R"({"content_block":{"text":"","type":"text"},"index":)" + std::to_string(n) + R"(,"type":"content_block_start"})");
}
// Opens a thinking block, the target of reasoning_content or reasoning deltas.
std::string thinking_start(int n) {
  return event("content_block_start", R"({"content_block":{"thinking":"","type":"thinking"},"index":)" +
                                          std::to_string(n) + R"(,"type":"content_block_start"})");
}
// A tool block always opens with an empty input object; the arguments follow as input_json_delta
// events.
std::string tool_start(int n, std::string_view id, std::string_view name) {
  return event("content_block_start", R"({"content_block":{"id":")" + std::string(id) + R"(","input":{},"name":")" +
                                          std::string(name) + R"(","type":"tool_use"},"index":)" + std::to_string(n) +
                                          R"(,"type":"content_block_start"})");
}
// `json_text` is the delta's value as a JSON string literal, quotes included.
std::string text_delta(int n, std::string_view json_text) {
  // The text is spliced in raw, so `json_text` must already be in the translator's own escaped
  // form.
  return event("content_block_delta", R"({"delta":{"text":)" + std::string(json_text) + R"(,"type":"text_delta"},"index":)" +
                                          std::to_string(n) + R"(,"type":"content_block_delta"})");
}
std::string thinking_delta(int n, std::string_view json_text) {
  return event("content_block_delta", R"({"delta":{"thinking":)" + std::string(json_text) +
                                          R"(,"type":"thinking_delta"},"index":)" + std::to_string(n) +
                                          R"(,"type":"content_block_delta"})");
}
// Carries one piece of a tool call's argument string, still escaped as a JSON string.
std::string json_delta(int n, std::string_view json_text) {
  return event("content_block_delta", R"({"delta":{"partial_json":)" + std::string(json_text) +
                                          R"(,"type":"input_json_delta"},"index":)" + std::to_string(n) +
                                          R"(,"type":"content_block_delta"})");
}
// Closes block `n`; the translator emits this when another kind of block opens or when [DONE]
// arrives.
std::string block_stop(int n) {
  return event("content_block_stop", R"({"index":)" + std::to_string(n) + R"(,"type":"content_block_stop"})");
}
// Defaults give what a stream with neither a finish reason nor usage produces; message_stop is
// always the last event of a complete stream.
std::string message_end(std::string_view reason = "end_turn", int input = 0, int output = 0) {
  return event("message_delta", R"({"delta":{"stop_reason":")" + std::string(reason) +
                                    R"(","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":)" +
                                    std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}") +
         event("message_stop", R"({"type":"message_stop"})");
}

// One scripted upstream body and every byte plus the final error the client must end up with.
struct StreamCase {
  std::string name;
  std::string upstream;          // the runtime's SSE bytes
  std::string expected;          // every byte the client receives
  std::optional<std::string_view> error;  // the read error that ends the body, if any
};

// Runs one upstream script through the translator with every combination of
// client buffer (1, 7, 8192 bytes) and upstream read size; all must agree.
void expect_stream(const StreamCase& c) {
  // A 1-byte client buffer splits every event across reads, 7 splits at odd offsets, and 8192
  // takes many events in one read.
  for (std::size_t client : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
    // Upstream sizes of 1 and 5 split every data line across upstream reads; SIZE_MAX lets one
    // read return the whole script.
    for (std::size_t upstream_read : {std::size_t{1}, std::size_t{5}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << c.name << " client=" << client << " upstream=" << upstream_read);
      // Uses kUpstreamStreamLimit as the budget; budget effects are covered separately with small
      // budgets further down.
      SseTranslatingBody body(
          LimitedUpstreamBody(std::make_unique<ScriptedReader>(std::vector<ScriptStep>{c.upstream}, nullptr,
                                                               upstream_read),
                              kUpstreamStreamLimit),
          std::string(kModel));
      // Reads until end or error with the given buffer size, collecting the bytes and the error
      // message.
      const Drained out = drain(body, client);
      EXPECT_EQ(out.bytes, c.expected);
      // When an error is expected, the bytes compared above are the events handed out before the
      // failure, which must still reach the client.
      if (c.error) {
        EXPECT_EQ(out.error, std::string(*c.error));
      } else {
        EXPECT_FALSE(out.error);
      }
    }
  }
}

// Runs every case in turn, each under all nine size pairings.
void expect_streams(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) expect_stream(c);
}

// A lone "\n" ends a line as well as a blank line does; "stop" maps to end_turn.
TEST(SseTranslatingBodyTest, TextAndMessageFrame) {
  // The usage case traces per-field updates: 9 and 8 are taken, -1 and 1.5 are each ignored, the
  // string "7" and a null usage change nothing, and 6 replaces 8, giving input 9 and output 6.
  expect_streams({
      {"text in two deltas, usage from a usage-only chunk",
       "data: {\"id\":\"chatcmpl-1\",\"model\":\"m-1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n"
       "data: [DONE]\n\n",
       message_start("chatcmpl-1", "m-1") + text_start(0) + text_delta(0, R"("Hel")") + text_delta(0, R"("lo")") +
           block_stop(0) + message_end("end_turn", 5, 2),
       std::nullopt},
      {"no id or model in the first chunk: fallbacks; later ones are not used",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
       "data: {\"id\":\"late\",\"model\":\"late\",\"choices\":[]}\n"
       "data: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, R"("a")") + block_stop(0) + message_end(), std::nullopt},
      {"empty id and model count as absent",
       "data: {\"id\":\"\",\"model\":\"\"}\ndata: [DONE]\n", message_start() + message_end(), std::nullopt},
      {"[DONE] first", "data: [DONE]\n\n", message_start() + message_end(), std::nullopt},
      {"a usage-only first chunk", "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\ndata: [DONE]\n",
       message_start() + message_end("end_turn", 3, 4), std::nullopt},
      {"a chunk that is not an object only starts the message", "data: 5\ndata: [\"x\"]\ndata: [DONE]\n",
       message_start() + message_end(), std::nullopt},
      {"usage: each count independently, only unsigned integers",
       "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":8}}\n"
       "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":1.5}}\n"
       "data: {\"usage\":{\"prompt_tokens\":\"7\"}}\n"
       "data: {\"usage\":null}\n"
       "data: {\"usage\":{\"completion_tokens\":6}}\n"
       "data: [DONE]\n",
       message_start() + message_end("end_turn", 9, 6), std::nullopt},
      {"text with characters that need escaping and non-ASCII",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"q\\\"\\n\\u0001 \xE4\xBD\xA0\"}}]}\ndata: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, "\"\\\"q\\\"\\n\\u0001 \xE4\xBD\xA0\"") + block_stop(0) +
           message_end(),
       std::nullopt},
  });
}

// Mappings shown here and in ToolCalls: length becomes max_tokens, content_filter becomes refusal,
// tool_calls becomes tool_use, stop and the empty string become end_turn; null keeps the earlier
// reason.
TEST(SseTranslatingBodyTest, StopReasons) {
  // In the third case tool_calls and then length arrive in one chunk, so length is the last reason
  // and the result is max_tokens.
  expect_streams({
      {"length", "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\ndata: [DONE]\n",
       message_start() + message_end("max_tokens"), std::nullopt},
      {"content_filter", "data: {\"choices\":[{\"finish_reason\":\"content_filter\"}]}\ndata: [DONE]\n",
       message_start() + message_end("refusal"), std::nullopt},
      {"the last finish reason wins, across choices and chunks; null leaves it",
       "data: {\"choices\":[{\"finish_reason\":\"tool_calls\"},{\"finish_reason\":\"length\"}]}\n"
       "data: {\"choices\":[{\"finish_reason\":null}]}\n"
       "data: [DONE]\n",
       message_start() + message_end("max_tokens"), std::nullopt},
      {"an empty finish reason replaces an earlier one",
       "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\ndata: {\"choices\":[{\"finish_reason\":\"\"}]}\n"
       "data: [DONE]\n",
       message_start() + message_end("end_turn"), std::nullopt},
  });
}

// Each change between thinking and text closes the open block and opens a new one at the next
// index, so text, thinking, text uses indices 0, 1 and 2.
TEST(SseTranslatingBodyTest, ThinkingBlocks) {
  // The reasoning_content case shows that the key's mere presence makes reasoning ignored, and
  // that a null, empty or numeric reasoning_content opens no block at all.
  expect_streams({
      {"reasoning, reasoning, content",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"a\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"b\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n"
       "data: [DONE]\n",
       message_start() + thinking_start(0) + thinking_delta(0, R"("a")") + thinking_delta(0, R"("b")") +
           block_stop(0) + text_start(1) + text_delta(1, R"("c")") + block_stop(1) + message_end(),
       std::nullopt},
      {"both in one delta: thinking first",
       "data: {\"choices\":[{\"delta\":{\"content\":\"t\",\"reasoning_content\":\"r\"}}]}\ndata: [DONE]\n",
       message_start() + thinking_start(0) + thinking_delta(0, R"("r")") + block_stop(0) + text_start(1) +
           text_delta(1, R"("t")") + block_stop(1) + message_end(),
       std::nullopt},
      {"blocks are never reopened: text, thinking, text",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"b\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n"
       "data: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, R"("a")") + block_stop(0) + thinking_start(1) +
           thinking_delta(1, R"("b")") + block_stop(1) + text_start(2) + text_delta(2, R"("c")") + block_stop(2) +
           message_end(),
       std::nullopt},
      {"a present reasoning_content hides reasoning, whatever its value",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":null,\"reasoning\":\"x\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"reasoning\":\"x\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":7,\"reasoning\":\"x\"}}]}\n"
       "data: [DONE]\n",
       message_start() + message_end(), std::nullopt},
      {"choices and deltas that carry nothing",
       "data: {\"choices\":[5,null,{\"delta\":{}},{\"delta\":[1]},{\"delta\":{\"content\":\"\",\"tool_calls\":{}}}]}\n"
       "data: {\"choices\":{\"delta\":{\"content\":\"x\"}}}\n"
       "data: [DONE]\n",
       message_start() + message_end(), std::nullopt},
  });
}

// Upstream tool-call indices only tell calls apart; each call gets the next block index, so
// upstream index 3 becomes block 0.
TEST(SseTranslatingBodyTest, ToolCalls) {
  // A start goes out only once both id and name are known; argument pieces seen earlier are held
  // and sent joined, so "{" and "}" arrive as one "{}" delta.
  expect_streams({
      {"id and name first, then one delta per piece",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"Read\",\"arguments\":\"\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"path\\\":\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"a\\\"}\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n"
       "data: [DONE]\n",
       message_start() + tool_start(0, "call_1", "Read") + json_delta(0, R"("{\"path\":")") +
           json_delta(0, R"("\"a\"}")") + block_stop(0) + message_end("tool_use"),
       std::nullopt},
      {"pieces before the name are held back and sent with the start",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"id\":\"c\",\"function\":{\"arguments\":\"{\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"function\":{\"name\":\"N\",\"arguments\":\"}\"}}]}}]}\n"
       "data: [DONE]\n",
       message_start() + tool_start(0, "c", "N") + json_delta(0, R"("{}")") + block_stop(0) + message_end(),
       std::nullopt},
      {"a text block closes before a tool block opens; repeated equal id and name are accepted",
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\",\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"F\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"F\",\"arguments\":\"{}\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"G\"}}]}}]}\n"
       "data: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, R"("x")") + block_stop(0) + tool_start(1, "a", "F") +
           json_delta(1, R"("{}")") + block_stop(1) + tool_start(2, "b", "G") + block_stop(2) + message_end(),
       std::nullopt},
      {"ids and names that are not strings are ignored",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":5,\"function\":{\"name\":null}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"i\",\"function\":\"x\"}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"n\"}}]}}]}\n"
       "data: [DONE]\n",
       message_start() + tool_start(0, "i", "n") + block_stop(0) + message_end(), std::nullopt},
  });
}

// After a failing line, the client gets every event of earlier lines and then kInvalidSseEvent; no
// block_stop or message_end is added and the failing line's own events are dropped.
TEST(SseTranslatingBodyTest, ToolCallFailuresEndTheBodyAfterEarlierEvents) {
  const std::string start_call0 =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"F\"}}]}}]}\n";
  // Wraps the given tool_calls array elements in a complete data line.
  auto element = [](std::string_view e) {
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + std::string(e) + "]}}]}\n";
  };
  // The events of start_call0 alone, which every case that fails on its second line must still
  // deliver.
  const std::string after_start = message_start() + tool_start(0, "a", "F");
  // The rules these cases pin down: upstream indices may not return to an earlier call, an index
  // must be a non-negative integer, a known id or name may not change or become empty, and every
  // call needs both by [DONE].
  expect_streams({
      {"a delta for a call whose block was closed by text",
       start_call0 + "data: {\"choices\":[{\"delta\":{\"content\":\"t\"}}]}\n" +
           element(R"({"index":0,"function":{"arguments":"x"}})") + "data: [DONE]\n",
       after_start + block_stop(0) + text_start(1) + text_delta(1, R"("t")"), kInvalidSseEvent},
      {"indices 0, 1, then 0 again",
       start_call0 + element(R"({"index":1,"id":"b","function":{"name":"G"}})") + element(R"({"index":0})") +
           "data: [DONE]\n",
       after_start + block_stop(0) + tool_start(1, "b", "G"), kInvalidSseEvent},
      {"no index", start_call0 + element(R"({"id":"a"})"), after_start, kInvalidSseEvent},
      {"index -1", start_call0 + element(R"({"index":-1})"), after_start, kInvalidSseEvent},
      {"index 1.5", start_call0 + element(R"({"index":1.5})"), after_start, kInvalidSseEvent},
      {"index as text", start_call0 + element(R"({"index":"0"})"), after_start, kInvalidSseEvent},
      {"element not an object", start_call0 + element("7"), after_start, kInvalidSseEvent},
      {"empty element", start_call0 + element("{}"), after_start, kInvalidSseEvent},
      {"an empty id after a real one", start_call0 + element(R"({"index":0,"id":""})"), after_start,
       kInvalidSseEvent},
      {"another id", start_call0 + element(R"({"index":0,"id":"b"})"), after_start, kInvalidSseEvent},
      {"another name", start_call0 + element(R"({"index":0,"function":{"name":"G"}})"), after_start,
       kInvalidSseEvent},
      {"events of the failing line are discarded",
       start_call0 + "data: {\"choices\":[{\"delta\":{\"content\":\"lost\",\"tool_calls\":[{\"index\":0}]}}]}\n",
       after_start, kInvalidSseEvent},
      {"a call without a name by [DONE] fails instead of message_delta",
       element(R"({"index":0,"id":"a","function":{"arguments":"{}"}})") + "data: [DONE]\n", message_start(),
       kInvalidSseEvent},
      {"a call without an id by [DONE]", element(R"({"index":0,"function":{"name":"F"}})") + "data: [DONE]\n",
       message_start(), kInvalidSseEvent},
  });
}

// Only lines starting with lowercase "data:" count; spaces after the colon and at the end are
// dropped, and any run of CR and LF ends a line.
TEST(SseTranslatingBodyTest, LineHandling) {
  const std::string text_a = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}";
  const std::string text_a_events = message_start() + text_start(0) + text_delta(0, R"("a")") + block_stop(0);
  // Longer than the line buffer, as the case that uses it says.
  const std::string long_text(20000, 'z');
  // Longer than a gathering block, and varied so that a misplaced piece shows.
  std::string longer_text;
  // Appends decimal counters and spaces until the text reaches at least 150,000 bytes, so every
  // piece of the line differs.
  for (int i = 0; longer_text.size() < 150'000; ++i) longer_text += std::to_string(i) + ' ';
  // Ending before [DONE] leaves the open text block unclosed, and bytes that are not UTF-8 fail
  // the stream even on an ignored comment line.
  expect_streams({
      {"[DONE] right after the colon", "data:[DONE]\n", message_start() + message_end(), std::nullopt},
      {"[DONE] after two spaces, spaces after", "data:  [DONE]   \n", message_start() + message_end(), std::nullopt},
      {"[DONE] ended by CR LF", "data: [DONE]\r\n\r\n", message_start() + message_end(), std::nullopt},
      {"[DONE] as the last bytes, without a line end", "data: [DONE]", message_start() + message_end(),
       std::nullopt},
      {"line ends: any mix of CR and LF at the end", text_a + "\r\n\r\r\ndata: [DONE]\r\r\n",
       text_a_events + message_end(), std::nullopt},
      {"only data lines count; others are ignored before and after [DONE]",
       ": keep-alive\nevent: chunk\nid: 4\n\n" + text_a + "\n\nevent: done\nDATA: x\n data: x\n" +
           "data: [DONE]\n\n: bye\nevent: x\n\n",
       text_a_events + message_end(), std::nullopt},
      {"data lines of one event are handled one by one", text_a + "\n" + text_a + "\n\ndata: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, R"("a")") + text_delta(0, R"("a")") + block_stop(0) +
           message_end(),
       std::nullopt},
      {"a line longer than the line buffer",
       "data: {\"choices\":[{\"delta\":{\"content\":\"" + long_text + "\"}}]}\ndata: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, "\"" + long_text + "\"") + block_stop(0) + message_end(),
       std::nullopt},
      {"a line of several gathering blocks",
       "data: {\"choices\":[{\"delta\":{\"content\":\"" + longer_text + "\"}}]}\ndata: [DONE]\n",
       message_start() + text_start(0) + text_delta(0, "\"" + longer_text + "\"") + block_stop(0) + message_end(),
       std::nullopt},
      {"a data line after [DONE] fails after message_stop went out", "data: [DONE]\n\ndata: {}\n",
       message_start() + message_end(), kInvalidSseEvent},
      {"a second [DONE] fails too", "data: [DONE]\ndata: [DONE]\n", message_start() + message_end(),
       kInvalidSseEvent},
      {"only \"data:\"", "data:\n", "", kInvalidSseEvent},
      {"\"data: \" with spaces only", "data:   \n", "", kInvalidSseEvent},
      {"not JSON", text_a + "\ndata: {\"choices\":\n", text_a_events.substr(0, text_a_events.size() - block_stop(0).size()),
       kInvalidSseEvent},
      {"JSON with trailing bytes", "data: {} x\n", "", kInvalidSseEvent},
      {"the body ends before [DONE]", text_a + "\n\n",
       text_a_events.substr(0, text_a_events.size() - block_stop(0).size()), kSseEndedBeforeDone},
      {"an empty body", "", "", kSseEndedBeforeDone},
      {"only ignored lines", ": x\n\nevent: y\n", "", kSseEndedBeforeDone},
      {"a line that is not UTF-8", text_a + "\n: \xFF\xFE\ndata: [DONE]\n",
       text_a_events.substr(0, text_a_events.size() - block_stop(0).size()), kSseLineNotUtf8},
  });
}

// Chunks are read field by field without building a value, yet must be
// read exactly as a parsed value: what json::parse refuses fails the stream,
// a repeated key counts with its last value, keys may be escaped, and
// nesting is limited to 128 levels wherever it occurs.
TEST(SseTranslatingBodyTest, ChunksReadAsParsedValues) {
  // The whole output of a stream whose chunks open no block.
  const std::string empty = message_start() + message_end();
  // Puts the payload on one data line before [DONE] and expects the given events with no error.
  auto accepted = [&](std::string name, const std::string& payload, std::string events) {
    return StreamCase{std::move(name), "data: " + payload + "\ndata: [DONE]\n", std::move(events), std::nullopt};
  };
  // Expects no bytes at all: the payload is the first line, so even its message_start is
  // discarded.
  auto refused = [](std::string name, const std::string& payload) {
    return StreamCase{std::move(name), "data: " + payload + "\ndata: [DONE]\n", "", kInvalidSseEvent};
  };
  // A single text block at index 0 holding one delta, then a normal end.
  auto text = [](std::string_view json_text) {
    return message_start() + text_start(0) + text_delta(0, json_text) + block_stop(0) + message_end();
  };
  // Gives exactly `arrays` levels; the object around it in the cases adds one, so nested(127)
  // makes 128 levels and nested(128) makes 129.
  auto nested = [](std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  // Beside the content there are already four levels (object, choices array, choice object, delta
  // object), so nested(124) reaches 128; index 18446744073709551615 is accepted, but
  // 18446744073709551616, 1e0 and -0 are refused.
  expect_streams({
      accepted("repeated choices: the last counts",
               R"({"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{"content":"y"}}]})", text(R"("y")")),
      accepted("repeated content", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", text(R"("b")")),
      accepted("repeated delta, the last empty", R"({"choices":[{"delta":{"content":"a"},"delta":{}}]})", empty),
      accepted("an id repeated as a number", R"({"id":"first","id":5,"model":"m","model":null})", empty),
      accepted("reasoning_content present twice, last null",
               R"({"choices":[{"delta":{"reasoning":"r","reasoning_content":"x","reasoning_content":null}}]})", empty),
      accepted("repeated usage: the last object counts",
               R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"completion_tokens":3}})",
               message_start() + message_end("end_turn", 0, 3)),
      accepted("escaped keys", R"({"ch\u006fices":[{"d\u0065lta":{"\u0063ontent":"z"}}]})", text(R"("z")")),
      accepted("escapes in text are written in the writer's own form",
               R"({"choices":[{"delta":{"content":"\/\u00e9\ud83d\ude00\u001f\u0022"}}]})",
               text("\"/\xC3\xA9\xF0\x9F\x98\x80\\u001f\\\"\"")),
      accepted("white space around and inside", " \t{ \"choices\" : [ { \"delta\" : { \"content\" : \"w\" } } ] } \t",
               text(R"("w")")),
      accepted("the largest tool-call index",
               R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"id":"i","function":{"name":"n"}}]}}]})",
               message_start() + tool_start(0, "i", "n") + block_stop(0) + message_end()),
      refused("a tool-call index past 64 bits", R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})"),
      refused("a tool-call index written 1e0", R"({"choices":[{"delta":{"tool_calls":[{"index":1e0}]}}]})"),
      refused("a tool-call index -0", R"({"choices":[{"delta":{"tool_calls":[{"index":-0}]}}]})"),
      accepted("128 levels, in a skipped member", R"({"x":)" + nested(127) + "}", empty),
      refused("129 levels, in a skipped member", R"({"x":)" + nested(128) + "}"),
      accepted("128 levels, beside the content",
               R"({"choices":[{"delta":{"content":"a","x":)" + nested(124) + "}}]}", text(R"("a")")),
      refused("129 levels, beside the content", R"({"choices":[{"delta":{"content":"a","x":)" + nested(125) + "}}]}"),
      refused("129 levels, not an object", nested(129)),
      accepted("numbers that underflow are zero", R"({"x":[1e-400,-0.0,0,12.5e+3]})", empty),
      refused("a number that overflows", R"({"x":1e400})"),
      refused("a leading zero", R"({"x":01})"),
      refused("a lone minus", R"({"x":-})"),
      refused("a cut literal", R"({"x":tru})"),
      refused("a trailing comma", R"({"choices":[],})"),
      refused("a raw control character in a string", "{\"x\":\"a\tb\"}"),
      refused("a lone surrogate", R"({"x":"\ud800"})"),
      refused("a byte order mark", "\xEF\xBB\xBF{}"),
      refused("bytes after a NUL", std::string("{}\0x", 4)),
      refused("two values", "{} {}"),
  });
}

// A failure the runtime reports in the middle of a stream (a chunk with a
// top-level "error", or an "error:" line) ends the body with a read error even
// though "[DONE]" follows: the client must never see a complete answer.
TEST(SseTranslatingBodyTest, UpstreamErrorReportsEndTheBody) {
  // Closed by a blank line, so the event ends before the next chunk.
  const std::string text_a = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  // There is no block_stop here, because an upstream error ends the body without closing the open
  // block.
  const std::string after_a = message_start() + text_start(0) + text_delta(0, R"("a")");
  // Shaped like an upstream error chunk; a top-level "error" member of any value is treated the
  // same way.
  const std::string error_chunk =
      "data: {\"error\":{\"code\":500,\"message\":\"context shift failed\",\"type\":\"server_error\"}}\n\n";
  // An "error:" line counts only in lowercase at the start of a line, and it fails the body even
  // after [DONE] when every event is already out; nested error keys and look-alike lines are
  // ignored.
  expect_streams({
      {"an error chunk between content chunks", text_a + error_chunk + text_a + "data: [DONE]\n\n", after_a,
       kInvalidSseEvent},
      {"an error chunk first: not even message_start", error_chunk + "data: [DONE]\n\n", "", kInvalidSseEvent},
      {"an error member beside choices: that line's events are discarded",
       text_a + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}],\"error\":\"x\"}\n" + "data: [DONE]\n",
       after_a, kInvalidSseEvent},
      {"an error member of any value", text_a + "data: {\"error\":null}\ndata: [DONE]\n", after_a,
       kInvalidSseEvent},
      {"an error: line", text_a + "error: {\"code\":500,\"message\":\"x\"}\n\ndata: [DONE]\n\n", after_a,
       kInvalidSseEvent},
      {"an error: line ended by CR LF, before any chunk", "error:\r\ndata: [DONE]\n", "", kInvalidSseEvent},
      {"an error: line after [DONE]", text_a + "data: [DONE]\n\nerror: late\n",
       after_a + block_stop(0) + message_end(), kInvalidSseEvent},
      {"an error key below the top level, and lines that only look alike, are not errors",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"error\":1},\"error\":2}]}\n"
       "Error: x\nerrors: x\n error: x\nevent: error\ndata: [DONE]\n",
       after_a + block_stop(0) + message_end(), std::nullopt},
  });
}

// Upstream read errors and the budget, with a small budget over the same script.
TEST(SseTranslatingBodyTest, UpstreamErrorsAndTheBudgetEndTheBody) {
  // The first data line with its line end is 46 bytes, which the broken-connection case below
  // relies on.
  const std::string script =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n";
  // The whole output of the script when nothing fails.
  const std::string all = message_start() + text_start(0) + text_delta(0, R"("a")") + block_stop(0) + message_end();
  // No block_stop, since the text block closes only when [DONE] is handled.
  const std::string first_line = message_start() + text_start(0) + text_delta(0, R"("a")");
  struct Case {
    std::string name;
    std::vector<ScriptStep> steps;
    std::uint64_t budget;
    std::string expected;
    std::optional<std::string> error;
  };
  // The second case adds one "\n" after [DONE], so every event goes out and the limit error
  // follows; size minus 5 cuts inside "[DONE]", which is never handled; 50 bytes include the whole
  // 46-byte first line.
  const std::vector<Case> cases = {
      {"exactly at the budget", {script}, script.size(), all, std::nullopt},
      {"one byte over the budget, after [DONE]", {script + "\n"}, script.size(), all,
       std::string(kUpstreamLimitExceeded)},
      {"over the budget inside the [DONE] line", {script}, script.size() - 5, first_line, std::string(kUpstreamLimitExceeded)},
      {"a broken connection", {script.substr(0, 50), ScriptError{"connection reset"}}, kUpstreamStreamLimit,
       first_line, "connection reset"},
      {"a broken connection after [DONE]", {script, ScriptError{"timed out"}}, kUpstreamStreamLimit, all,
       "timed out"},
  };
  // Upstream reads use the ScriptedReader default here; only the client size varies.
  for (const auto& c : cases) {
    for (std::size_t client : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " client=" << client);
      SseTranslatingBody body(LimitedUpstreamBody(std::make_unique<ScriptedReader>(c.steps), c.budget),
                              std::string(kModel));
      const Drained out = drain(body, client);
      EXPECT_EQ(out.bytes, c.expected);
      // A transport error such as "connection reset" reaches the client as the read error message,
      // unchanged.
      EXPECT_EQ(out.error, c.error);
    }
  }
}

// "data: x" is not JSON, so the very first read fails and the body emits nothing.
TEST(SseTranslatingBodyTest, AFailedBodyKeepsFailingAndAFinishedOneKeepsEnding) {
  SseTranslatingBody failed(
      LimitedUpstreamBody(std::make_unique<ScriptedReader>(std::vector<ScriptStep>{"data: x\ndata: [DONE]\n"}),
                          kUpstreamStreamLimit),
      std::string(kModel));
  char buffer[64];
  // Each repeated read must report the same error rather than resuming or returning end.
  for (int i = 0; i < 3; ++i) {
    auto n = failed.read(buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, kInvalidSseEvent);
  }

  ReaderLog log;
  SseTranslatingBody finished(
      LimitedUpstreamBody(std::make_unique<ScriptedReader>(std::vector<ScriptStep>{"data: [DONE]\n"}, &log),
                          kUpstreamStreamLimit),
      std::string(kModel));
  // Drains to the normal end with no error.
  EXPECT_FALSE(drain(finished, 64).error);
  // The count of upstream reads so far, to show that later reads do not touch the upstream.
  const std::size_t reads = log.reads;
  // Once finished, a read returns 0 without reading upstream again.
  EXPECT_EQ(finished.read(buffer), 0u);
  EXPECT_EQ(log.reads, reads);
  // An empty buffer also returns 0 on a finished body.
  EXPECT_EQ(finished.read(std::span<char>()), 0u);
}

// The pull path: a read hands out the first line's events having read no more
// of the upstream body than one line-buffer fill.
TEST(SseTranslatingBodyTest, HandsOutEventsBeforeReadingTheRestOfTheUpstream) {
  // About 200,000 bytes of small chunks, many times the line buffer.
  std::string upstream;
  while (upstream.size() < 200'000) upstream += "data: {\"choices\":[{\"delta\":{\"content\":\"tok\"}}]}\n\n";
  upstream += "data: [DONE]\n\n";
  ReaderLog log;
  SseTranslatingBody body(
      LimitedUpstreamBody(std::make_unique<ScriptedReader>(std::vector<ScriptStep>{upstream}, &log),
                          kUpstreamStreamLimit),
      std::string(kModel));
  char buffer[16];
  // Sixteen bytes must come out of the first line's events alone.
  ASSERT_EQ(body.read(buffer), 16u);
  // The upstream reads so far, and each one alone, stay within one line-buffer fill.
  EXPECT_LE(log.bytes, kSseLineBufferSize);
  EXPECT_LE(log.largest_request, kSseLineBufferSize);
}

// Sets message_started so the translator emits no message_start, and sets next_block_index to the
// top of uint64.
TEST(StreamTranslationStateTest, BlockIndexSaturatesInsteadOfWrapping) {
  StreamTranslationState state{std::string(kModel)};
  state.message_started = true;
  state.next_block_index = std::numeric_limits<std::uint64_t>::max();
  std::string out;
  // The output string collects the events of both calls one after the other.
  ASSERT_TRUE(translate_openai_stream_chunk(state, R"({"choices":[{"delta":{"content":"a"}}]})", out));
  ASSERT_TRUE(translate_openai_stream_chunk(state, R"({"choices":[{"delta":{"reasoning":"b"}}]})", out));
  // Opening two blocks leaves the index at its maximum rather than wrapping to 0.
  EXPECT_EQ(state.next_block_index, std::numeric_limits<std::uint64_t>::max());
  // An int cannot hold 18446744073709551615, so each helper writes index -1 and the two characters
  // "-1" are swapped for those digits; the text block closes before the thinking block opens.
  EXPECT_EQ(out, text_start(-1).replace(text_start(-1).find("-1"), 2, "18446744073709551615") +
                     text_delta(-1, R"("a")").replace(text_delta(-1, R"("a")").find("-1"), 2, "18446744073709551615") +
                     block_stop(-1).replace(block_stop(-1).find("-1"), 2, "18446744073709551615") +
                     thinking_start(-1).replace(thinking_start(-1).find("-1"), 2, "18446744073709551615") +
                     thinking_delta(-1, R"("b")").replace(thinking_delta(-1, R"("b")").find("-1"), 2,
                                                          "18446744073709551615"));
}

}  // namespace
}  // namespace tolmak::gateway
