// Translation of an OpenAI chat-completions event stream into Anthropic
// Messages stream events, one upstream data payload at a time. The state is
// owned by the stream's body and used by one thread.
//
// Events are written as "event: NAME\ndata: JSON\n\n", JSON compact with
// sorted keys, from fixed templates around the few values that vary. Every
// failure is InvalidUpstreamResponse.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/gateway_error.hpp"
#include "gateway/stream_chunk.hpp"

namespace tolmak::gateway {

struct NoOpenBlock {};
struct OpenThinkingBlock {
  std::uint64_t block_index = 0;
};
struct OpenTextBlock {
  std::uint64_t block_index = 0;
};
struct OpenToolBlock {
  std::uint64_t call_index = 0;  // OpenAI tool-call index
  std::uint64_t block_index = 0;
};
// At most one content block is open at any time.
using OpenBlock = std::variant<NoOpenBlock, OpenThinkingBlock, OpenTextBlock, OpenToolBlock>;

struct StreamToolCall {
  std::optional<std::uint64_t> block_index;  // set once its tool_use block is started
  std::string id;
  std::string name;
  std::string pending_arguments;  // received, not yet sent
  bool closed = false;            // its block was closed; a later delta for it fails
};

struct StreamTranslationState {
  explicit StreamTranslationState(std::string fallback) : fallback_model(std::move(fallback)) {}

  OpenBlock open_block;
  std::string fallback_model;                 // model name when the first chunk names none
  std::optional<std::string> finish_reason;   // the last string met in any choice
  std::uint64_t next_block_index = 0;         // saturates instead of wrapping
  std::map<std::uint64_t, StreamToolCall> tool_calls;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool message_started = false;
  bool done = false;                          // "[DONE]" processed
};

// Appends the events made from one data payload (the text after "data:" and
// one optional space) to `out`. On failure `out` may hold partial events,
// which the caller discards.
std::expected<void, GatewayError> translate_openai_stream_chunk(StreamTranslationState& state,
                                                                std::string_view payload, std::string& out);

// The same in steps, so that a reader can release the payload's line once the
// chunk is read and before the events are written: "[DONE]" (white space
// around it allowed) ends the stream; any other payload is read with
// read_stream_chunk and then applied.
bool is_done_payload(std::string_view payload);
std::expected<void, GatewayError> finish_openai_stream(StreamTranslationState& state, std::string& out);
std::expected<void, GatewayError> apply_openai_stream_chunk(StreamTranslationState& state, const StreamChunk& chunk,
                                                            std::string& out);

// The building blocks, each appending events to `out`. An empty `id` or
// `model` stands for one the chunk did not name.
void emit_message_start(StreamTranslationState& state, std::string_view id, std::string_view model,
                        std::string& out);
void emit_text_or_thinking_delta(StreamTranslationState& state, bool thinking, std::string_view text,
                                 std::string& out);
// Closes the open block, whatever its kind; a tool block's call becomes closed.
void close_tool_block(StreamTranslationState& state, std::string& out);
void emit_content_block_stop(std::string& out, std::uint64_t block_index);

}  // namespace tolmak::gateway
