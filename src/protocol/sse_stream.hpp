// Validation of a streamed chat-completions body (server-sent events) already
// read whole into memory. Pure functions; the summary owns its events.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "protocol/openai_response.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

struct SseStreamSummary {
  std::vector<json::Value> events;   // every JSON data event's object, in order; "[DONE]" excluded
  bool done = false;                 // a "[DONE]" data event arrived
  bool has_content_delta = false;    // some delta carried a non-empty "content" string
  bool has_tool_call_delta = false;  // some delta carried a non-empty "tool_calls" array
  std::optional<TokenUsage> usage;   // the last event's usage that had one

  bool operator==(const SseStreamSummary&) const = default;
};

// Lines and event order are checked over the whole text first; event shapes
// only after that, so a bad line anywhere wins over an earlier bad event.
std::expected<SseStreamSummary, ValidationIssue> validate_sse_stream(std::string_view body);

// Ends one event: joins the pending data values (views into the body) with
// line feeds, empties `pending`, and records "[DONE]" or one JSON object.
std::optional<ValidationIssue> finish_sse_event(std::vector<std::string_view>& pending, bool& done,
                                                std::vector<json::Value>& events);

}  // namespace tolmak::protocol
