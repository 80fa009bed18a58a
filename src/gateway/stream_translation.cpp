/*
 * Turns upstream chat-completions data payloads into Anthropic stream event text appended to a
 * caller's string, keeping block and tool-call progress in StreamTranslationState between calls.
 * translate_openai_stream_chunk either finishes the stream on "[DONE]" or reads the payload into a
 * StreamChunk and applies it. Applying emits message_start once, records usage, then walks each
 * choice's reasoning, content and tool calls. Reasoning and text deltas reuse an open block of the
 * same kind; otherwise they close whatever is open and start a block with the next index, so one
 * block at most is open. Tool calls wait for both an id and a name before their block starts, and
 * finishing closes the last block and writes message_delta and message_stop.
 */
#include "gateway/stream_translation.hpp"

#include <charconv>
#include <limits>

#include "common/json.hpp"
#include "common/text.hpp"
#include "gateway/stop_reason.hpp"

namespace tolmak::gateway {
namespace {

using Failure = std::unexpected<GatewayError>;
// Every translation failure returns this single value, so callers see no detail about which rule
// the upstream broke.
constexpr Failure kInvalid{GatewayError::InvalidUpstreamResponse};

// Texts at least this long get the room for their whole event reserved
// first, so a huge delta is written without the buffer growing (and copying)
// on the way.
constexpr std::size_t kReserveEventAbove = 64 * 1024;

// Event templates: the fixed bytes around the values of each event, with the
// keys of every object in sorted order.
constexpr std::string_view kMessageStartHead =
    "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":";
constexpr std::string_view kMessageStartModel = ",\"model\":";
// The usage here is always zero; the real token counts are sent only in the final message_delta.
constexpr std::string_view kMessageStartTail =
    ",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\","
    "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n";
constexpr std::string_view kThinkingBlockStart =
    "event: content_block_start\ndata: {\"content_block\":{\"thinking\":\"\",\"type\":\"thinking\"},\"index\":";
constexpr std::string_view kTextBlockStart =
    "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":";
constexpr std::string_view kToolBlockStartHead = "event: content_block_start\ndata: {\"content_block\":{\"id\":";
constexpr std::string_view kToolBlockStartName = ",\"input\":{},\"name\":";
constexpr std::string_view kToolBlockStartIndex = ",\"type\":\"tool_use\"},\"index\":";
constexpr std::string_view kBlockStartTail = ",\"type\":\"content_block_start\"}\n\n";
constexpr std::string_view kThinkingDeltaHead = "event: content_block_delta\ndata: {\"delta\":{\"thinking\":";
constexpr std::string_view kThinkingDeltaIndex = ",\"type\":\"thinking_delta\"},\"index\":";
constexpr std::string_view kTextDeltaHead = "event: content_block_delta\ndata: {\"delta\":{\"text\":";
constexpr std::string_view kTextDeltaIndex = ",\"type\":\"text_delta\"},\"index\":";
constexpr std::string_view kJsonDeltaHead = "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":";
constexpr std::string_view kJsonDeltaIndex = ",\"type\":\"input_json_delta\"},\"index\":";
constexpr std::string_view kDeltaTail = ",\"type\":\"content_block_delta\"}\n\n";
constexpr std::string_view kBlockStopHead = "event: content_block_stop\ndata: {\"index\":";
constexpr std::string_view kBlockStopTail = ",\"type\":\"content_block_stop\"}\n\n";
// message_delta carries the mapped stop reason, then the input and output token counts taken from
// the state.
constexpr std::string_view kMessageDeltaHead =
    "event: message_delta\ndata: {\"delta\":{\"stop_reason\":";
constexpr std::string_view kMessageDeltaUsage =
    ",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"input_tokens\":";
constexpr std::string_view kMessageDeltaOutput = ",\"output_tokens\":";
constexpr std::string_view kMessageDeltaTail = "}}\n\n";
constexpr std::string_view kMessageStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Twenty chars hold the largest uint64 (18446744073709551615 has 20 digits), so to_chars cannot
// run out of room and result.ptr always marks the end of the digits.
void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// Returns the current index and advances it; e.g. 5 is returned and the next becomes 6. At the
// uint64 maximum it stays put, so later blocks share that index instead of wrapping to 0.
std::uint64_t take_block_index(StreamTranslationState& state) {
  const std::uint64_t index = state.next_block_index;
  if (state.next_block_index != std::numeric_limits<std::uint64_t>::max()) ++state.next_block_index;
  return index;
}

// One "content_block_delta": head, the text as a JSON string, the delta's
// type and index.
void emit_delta(std::string& out, std::string_view head, std::string_view text, std::string_view index_key,
                std::uint64_t block_index) {
  // One reserve covers the whole event: the fixed parts, json::string_size of the text and up to
  // 20 index digits, matching append_number's largest output.
  if (text.size() >= kReserveEventAbove) {
    out.reserve(out.size() + head.size() + json::string_size(text) + index_key.size() + 20 + kDeltaTail.size());
  }
  out += head;
  json::append_string(out, text);
  out += index_key;
  append_number(out, block_index);
  out += kDeltaTail;
}

// The tool_use block starts with an empty input object; the arguments follow as input_json_delta
// events on the same block index.
void emit_tool_block_start(std::string& out, std::uint64_t block_index, std::string_view id, std::string_view name) {
  out += kToolBlockStartHead;
  json::append_string(out, id);
  out += kToolBlockStartName;
  json::append_string(out, name);
  out += kToolBlockStartIndex;
  append_number(out, block_index);
  out += kBlockStartTail;
}

// Adopts an id or name: equal repeats are accepted, a different value fails.
bool adopt(std::string& field, const std::string& value) {
  // An empty field takes any value. Once set, only an equal value passes: "get" then "get" is
  // accepted, "get" then "put" fails, and so does a later empty id or name.
  if (!field.empty() && field != value) return false;
  field = value;
  return true;
}

std::expected<void, GatewayError> apply_tool_call(StreamTranslationState& state, const StreamChunkToolCall& element,
                                                  std::string& out) {
  // An element that is not a keyed object, or lacks an unsigned "index", fails. The map lookup
  // creates a call record the first time an index is seen.
  if (!element.is_object || !element.index) return kInvalid;
  const std::uint64_t call_index = *element.index;
  StreamToolCall& call = state.tool_calls[call_index];
  if (call.closed) return kInvalid;
  if (element.has_id && !adopt(call.id, element.id)) return kInvalid;
  if (element.has_function) {
    if (element.has_name && !adopt(call.name, element.name)) return kInvalid;
    call.pending_arguments += element.arguments;
  }
  // The block starts only once both id and name are known, possibly several chunks after the first
  // fragment. Starting it closes any open block, which marks an earlier tool call closed, so a
  // later fragment for that call fails. Example: chunk 1 gives id and "{\"a\":", chunk 2 gives the
  // name and "1}"; both argument fragments go out in one delta at chunk 2.
  if (!call.block_index && !call.id.empty() && !call.name.empty()) {
    close_tool_block(state, out);
    const std::uint64_t block_index = take_block_index(state);
    emit_tool_block_start(out, block_index, call.id, call.name);
    call.block_index = block_index;
    state.open_block = OpenToolBlock{call_index, block_index};
  }
  // Once the block exists, each non-empty argument fragment is sent at once as one delta and then
  // cleared.
  if (call.block_index && !call.pending_arguments.empty()) {
    emit_delta(out, kJsonDeltaHead, call.pending_arguments, kJsonDeltaIndex, *call.block_index);
    call.pending_arguments.clear();
  }
  return {};
}

std::expected<void, GatewayError> apply_choice(StreamTranslationState& state, const StreamChunkChoice& choice,
                                               std::string& out) {
  // Set from any choice with a string finish_reason, even without a delta; the last one wins, and
  // an empty string maps to "end_turn".
  if (choice.has_finish_reason) state.finish_reason = choice.finish_reason;
  if (!choice.has_delta) return {};
  // "reasoning_content" wins whenever present, even when it carries nothing.
  const std::string& reasoning = choice.has_reasoning_content ? choice.reasoning_content : choice.reasoning;
  // Reasoning is written before content, so a chunk carrying both opens a thinking block and then
  // a text block that closes it.
  if (!reasoning.empty()) emit_text_or_thinking_delta(state, true, reasoning, out);
  if (!choice.content.empty()) emit_text_or_thinking_delta(state, false, choice.content, out);
  // Tool calls are handled in array order; the first failure ends the chunk, leaving partial
  // events in `out`.
  for (const StreamChunkToolCall& element : choice.tool_calls) {
    if (auto applied = apply_tool_call(state, element, out); !applied) return applied;
  }
  return {};
}

}  // namespace

void emit_content_block_stop(std::string& out, std::uint64_t block_index) {
  out += kBlockStopHead;
  append_number(out, block_index);
  out += kBlockStopTail;
}

void close_tool_block(StreamTranslationState& state, std::string& out) {
  // The state is reset before the stop is written, so a second call writes nothing. Any block kind
  // is closed, but only a tool block marks its call closed.
  const OpenBlock open = std::exchange(state.open_block, NoOpenBlock{});
  if (const auto* tool = std::get_if<OpenToolBlock>(&open)) {
    state.tool_calls[tool->call_index].closed = true;
    emit_content_block_stop(out, tool->block_index);
  } else if (const auto* thinking = std::get_if<OpenThinkingBlock>(&open)) {
    emit_content_block_stop(out, thinking->block_index);
  } else if (const auto* text = std::get_if<OpenTextBlock>(&open)) {
    emit_content_block_stop(out, text->block_index);
  }
}

void emit_message_start(StreamTranslationState& state, std::string_view id, std::string_view model,
                        std::string& out) {
  // Only the first call writes; later chunks' ids and models are ignored. An empty id becomes
  // kDefaultMessageId, an empty model the fallback.
  if (state.message_started) return;
  out += kMessageStartHead;
  json::append_string(out, id.empty() ? kDefaultMessageId : id);
  out += kMessageStartModel;
  json::append_string(out, model.empty() ? std::string_view(state.fallback_model) : model);
  out += kMessageStartTail;
  state.message_started = true;
}

void emit_text_or_thinking_delta(StreamTranslationState& state, bool thinking, std::string_view text,
                                 std::string& out) {
  // An index is found only when the open block has the requested kind. Example: thinking open at 0
  // and text arrives, so block 0 is stopped, text starts at 1 and the delta uses 1.
  std::optional<std::uint64_t> index;
  if (thinking) {
    if (const auto* open = std::get_if<OpenThinkingBlock>(&state.open_block)) index = open->block_index;
  } else if (const auto* open = std::get_if<OpenTextBlock>(&state.open_block)) {
    index = open->block_index;
  }
  if (!index) {
    close_tool_block(state, out);
    index = take_block_index(state);
    out += thinking ? kThinkingBlockStart : kTextBlockStart;
    append_number(out, *index);
    out += kBlockStartTail;
    if (thinking) {
      state.open_block = OpenThinkingBlock{*index};
    } else {
      state.open_block = OpenTextBlock{*index};
    }
  }
  if (thinking) {
    emit_delta(out, kThinkingDeltaHead, text, kThinkingDeltaIndex, *index);
  } else {
    emit_delta(out, kTextDeltaHead, text, kTextDeltaIndex, *index);
  }
}

// Trimming lets " [DONE]\r" match, while "[done]" does not.
bool is_done_payload(std::string_view payload) { return text::trim_white_space(payload) == "[DONE]"; }

std::expected<void, GatewayError> finish_openai_stream(StreamTranslationState& state, std::string& out) {
  if (state.done) return kInvalid;  // a second "[DONE]"
  // A stream that ended with no chunk still gets a message_start with the default id and fallback
  // model.
  if (!state.message_started) emit_message_start(state, {}, {}, out);
  close_tool_block(state, out);
  // Any tool call whose block never started, because it lacked an id or a name, makes the whole
  // stream invalid.
  for (const auto& [index, call] : state.tool_calls) {
    if (!call.block_index || call.id.empty() || call.name.empty()) return kInvalid;
  }
  out += kMessageDeltaHead;
  json::append_string(out, map_stop_reason(state.finish_reason));
  out += kMessageDeltaUsage;
  append_number(out, state.prompt_tokens);
  out += kMessageDeltaOutput;
  append_number(out, state.completion_tokens);
  out += kMessageDeltaTail;
  out += kMessageStop;
  state.done = true;
  return {};
}

std::expected<void, GatewayError> apply_openai_stream_chunk(StreamTranslationState& state, const StreamChunk& chunk,
                                                            std::string& out) {
  // The error check comes before message_start, so a stream whose first chunk is an error yields
  // no events.
  if (state.done) return kInvalid;  // data after "[DONE]"
  // The runtime reports a failure during generation as a chunk with a
  // top-level "error" and then still ends the stream normally: the answer
  // is broken and must not look complete.
  if (chunk.has_error) return kInvalid;
  emit_message_start(state, chunk.id, chunk.model, out);
  // Usage counts overwrite earlier ones, so the last reported count wins; a chunk without usage
  // keeps the previous counts.
  if (chunk.prompt_tokens) state.prompt_tokens = *chunk.prompt_tokens;
  if (chunk.completion_tokens) state.completion_tokens = *chunk.completion_tokens;
  for (const StreamChunkChoice& choice : chunk.choices) {
    if (auto applied = apply_choice(state, choice, out); !applied) return applied;
  }
  return {};
}

std::expected<void, GatewayError> translate_openai_stream_chunk(StreamTranslationState& state,
                                                                std::string_view payload, std::string& out) {
  if (state.done) return kInvalid;  // data after "[DONE]"
  // "[DONE]" is checked before reading the payload as JSON, since it is not a JSON text.
  if (is_done_payload(payload)) return finish_openai_stream(state, out);
  // A fresh record per call; the stepwise functions let a caller reuse one record instead.
  StreamChunk chunk;
  if (!read_stream_chunk(payload, chunk)) return kInvalid;
  return apply_openai_stream_chunk(state, chunk, out);
}

}  // namespace tolmak::gateway
