// The fields of one upstream chat-completions stream chunk that the stream
// translation uses, read in a single pass over the data payload without
// building a JSON value. A payload is accepted exactly when json::parse
// accepts it, and where a key repeats its last value counts, as in a parsed
// value. Texts are decoded into the record, so the line they came from can be
// released before any event is written. A record is reused from chunk to
// chunk by one stream (its buffers kept); it is not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmak::gateway {

// One element of a delta's "tool_calls".
struct StreamChunkToolCall {
  bool is_object = false;               // an object with at least one key
  std::optional<std::uint64_t> index;   // "index" when an unsigned integer
  bool has_id = false;                  // "id" is a string (it may be empty)
  std::string id;
  bool has_function = false;            // "function" is an object
  bool has_name = false;                // its "name" is a string (it may be empty)
  std::string name;
  std::string arguments;                // its "arguments" when a string, else empty

  bool operator==(const StreamChunkToolCall&) const = default;
};

// One element of "choices" that is an object.
struct StreamChunkChoice {
  bool has_finish_reason = false;       // "finish_reason" is a string (it may be empty)
  std::string finish_reason;
  bool has_delta = false;               // "delta" is an object with at least one key
  bool has_reasoning_content = false;   // the delta holds the key, whatever its value
  std::string reasoning_content;        // its value when a string, else empty
  std::string reasoning;                // the delta's "reasoning" when a string, else empty
  std::string content;                  // the delta's "content" when a string, else empty
  bool has_tool_calls = false;          // the delta's "tool_calls" is an array
  std::vector<StreamChunkToolCall> tool_calls;

  bool operator==(const StreamChunkChoice&) const = default;
};

struct StreamChunk {
  bool has_error = false;               // a top-level "error" member, whatever its value
  std::string id;                       // top-level "id" when a string, else empty
  std::string model;                    // top-level "model" when a string, else empty
  std::optional<std::uint64_t> prompt_tokens;      // "usage" member, when an unsigned integer
  std::optional<std::uint64_t> completion_tokens;  // the same
  std::vector<StreamChunkChoice> choices;          // the objects among "choices", in order

  bool operator==(const StreamChunk&) const = default;
};

// Reads `payload` into `chunk` (whose earlier contents are replaced). False
// when the payload is not exactly one JSON text; `chunk` is then unspecified.
bool read_stream_chunk(std::string_view payload, StreamChunk& chunk);

}  // namespace tolmak::gateway
