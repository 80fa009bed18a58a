// Differential fuzzing of the stream chunk reader against json::parse: the
// reader accepts exactly the texts the parser accepts, and the fields it reads
// are those of the parsed value (the last of a repeated key, numbers of the
// parsed kind, texts decoded the same way).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "gateway/stream_chunk.hpp"

namespace {

using tolmak::json::Value;
using tolmak::json::find;
using namespace tolmak::gateway;

// An absent or non-string field reads as the empty string.
std::string text_of(const Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

// Only a number parsed as unsigned counts: 5 gives 5, while -5 or 5.0 give nullopt.
std::optional<std::uint64_t> unsigned_of(const Value* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// A non-object element still produces a default record, because the caller appends one per array
// element; is_object holds only for a non-empty object.
StreamChunkToolCall expected_tool_call(const Value& element) {
  StreamChunkToolCall call;
  if (!element.is_object()) return call;
  call.is_object = !element.empty();
  call.index = unsigned_of(find(element, "index"));
  const Value* id = find(element, "id");
  call.has_id = id != nullptr && id->is_string();
  call.id = text_of(id);
  const Value* function = find(element, "function");
  call.has_function = function != nullptr && function->is_object();
  if (call.has_function) {
    const Value* name = find(*function, "name");
    call.has_name = name != nullptr && name->is_string();
    call.name = text_of(name);
    call.arguments = text_of(find(*function, "arguments"));
  }
  return call;
}

// has_delta needs a non-empty object delta, and has_reasoning_content is set by the key being
// present with any value, null included, while the text stays empty unless it is a string.
StreamChunkChoice expected_choice(const Value& element) {
  StreamChunkChoice choice;
  const Value* reason = find(element, "finish_reason");
  choice.has_finish_reason = reason != nullptr && reason->is_string();
  choice.finish_reason = text_of(reason);
  const Value* delta = find(element, "delta");
  if (delta == nullptr || !delta->is_object()) return choice;
  choice.has_delta = !delta->empty();
  choice.has_reasoning_content = find(*delta, "reasoning_content") != nullptr;
  choice.reasoning_content = text_of(find(*delta, "reasoning_content"));
  choice.reasoning = text_of(find(*delta, "reasoning"));
  choice.content = text_of(find(*delta, "content"));
  const Value* calls = find(*delta, "tool_calls");
  choice.has_tool_calls = calls != nullptr && calls->is_array();
  if (choice.has_tool_calls) {
    for (const Value& call : *calls) choice.tool_calls.push_back(expected_tool_call(call));
  }
  return choice;
}

// Non-object entries of "choices" are dropped here, unlike non-object tool calls, which keep a
// default record.
StreamChunk expected_chunk(const Value& value) {
  StreamChunk chunk;
  if (!value.is_object()) return chunk;
  chunk.has_error = find(value, "error") != nullptr;
  chunk.id = text_of(find(value, "id"));
  chunk.model = text_of(find(value, "model"));
  if (const Value* usage = find(value, "usage"); usage != nullptr && usage->is_object()) {
    chunk.prompt_tokens = unsigned_of(find(*usage, "prompt_tokens"));
    chunk.completion_tokens = unsigned_of(find(*usage, "completion_tokens"));
  }
  if (const Value* choices = find(value, "choices"); choices != nullptr && choices->is_array()) {
    for (const Value& choice : *choices) {
      if (choice.is_object()) chunk.choices.push_back(expected_choice(choice));
    }
  }
  return chunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StreamChunk chunk;
  // A record reused from an earlier chunk must not leak into this one.
  chunk.choices.emplace_back().content = "stale";
  chunk.id = "stale";
  const bool read = read_stream_chunk(text, chunk);
  const auto parsed = tolmak::json::parse(text);
  // The reader must accept exactly the texts json::parse accepts.
  if (read != parsed.has_value()) __builtin_trap();
  // On success every field, including those reset from the stale values, must equal the
  // restatement built from the parsed value.
  if (read && !(chunk == expected_chunk(*parsed))) __builtin_trap();
  return 0;
}
