/*
 * Validates a streamed chat-completions body already held whole in memory, in two passes.
 * read_events splits the body into lines and gathers data values until a blank line or the end. It
 * hands each group to finish_sse_event, which either sets the shared done flag on "[DONE]" or
 * keeps one parsed JSON object. Only when every line and the event order pass does examine_event
 * look at each stored object's usage and choice deltas, setting the summary's flags.
 */
#include "protocol/sse_stream.hpp"

#include <string>
#include <utility>

#include "common/text.hpp"

namespace tolmak::protocol {
namespace {

ValidationIssue unsupported_line() { return new_validation_issue("invalid_sse_line", "sse", "unsupported SSE line"); }

// Ignored fields: a comment, "event:", "id:", "retry:".
bool is_ignored_line(std::string_view line) {
  // Prefixes must match exactly, so "event" without a colon, or a line starting with a space, is
  // unsupported.
  return line.starts_with(':') || line.starts_with("event:") || line.starts_with("id:") ||
         line.starts_with("retry:");
}

// Phase 1: lines into events.
std::optional<ValidationIssue> read_events(std::string_view body, bool& done, std::vector<json::Value>& events) {
  std::vector<std::string_view> pending;
  std::size_t start = 0;
  // Lines end only at '\n', and a last line with no feed is still read.
  while (start < body.size()) {
    const std::size_t feed = body.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? body.size() : feed;
    std::string_view line = body.substr(start, end - start);
    start = feed == std::string_view::npos ? body.size() : feed + 1;

    // Every trailing carriage return goes, not only one before the feed.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Repeated blank lines are harmless, because finish_sse_event returns at once when nothing is
    // pending.
    if (line.empty()) {
      if (auto issue = finish_sse_event(pending, done, events)) return issue;
    } else if (line.starts_with("data:")) {
      // The views point into body, which outlives pending. A bare "data:" gives an empty value.
      pending.push_back(text::trim_white_space_start(line.substr(5)));
    } else if (!is_ignored_line(line)) {
      return unsupported_line();
    }
  }
  // A last event that is not followed by a blank line is still finished here.
  return finish_sse_event(pending, done, events);
}

// Phase 2: the shape of event `index`, updating the summary's flags and usage.
std::optional<ValidationIssue> examine_event(const json::Value& event, std::size_t index, SseStreamSummary& summary) {
  // index counts stored JSON events only, so "[DONE]" never shifts the path.
  const std::string event_path = element_path("sse.data", index);

  if (const json::Value* usage = json::find(event, "usage")) {
    auto parsed = validate_token_usage(*usage, child_path(event_path, "usage"));
    if (!parsed) return std::move(parsed.error());
    summary.usage = *parsed;
  }

  const json::Value* choices = json::find(event, "choices");
  // An event without choices, such as a usage-only chunk, passes.
  if (choices == nullptr) return std::nullopt;
  const std::string choices_path = child_path(event_path, "choices");
  if (!choices->is_array()) return expected_array_issue(choices_path);

  std::size_t j = 0;
  for (const json::Value& choice : *choices) {
    const std::string choice_path = element_path(choices_path, j++);
    if (!choice.is_object()) return expected_object_issue(choice_path);
    const json::Value* delta = json::find(choice, "delta");
    // A choice without a delta is skipped rather than refused.
    if (delta == nullptr) continue;
    const std::string delta_path = child_path(choice_path, "delta");
    if (!delta->is_object()) return expected_object_issue(delta_path);

    if (const json::Value* content = json::find(*delta, "content"); content != nullptr && !content->is_null()) {
      const auto s = json::string_of(*content);
      if (!s) {
        return new_validation_issue_owned_path("invalid_type", child_path(delta_path, "content"),
                                               "expected a string or null");
      }
      if (!s->empty()) summary.has_content_delta = true;
    }
    if (const json::Value* calls = json::find(*delta, "tool_calls")) {
      if (!calls->is_array()) return expected_array_issue(child_path(delta_path, "tool_calls"));
      // Only the array's emptiness is read; its elements are not parsed.
      if (!calls->empty()) summary.has_tool_call_delta = true;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ValidationIssue> finish_sse_event(std::vector<std::string_view>& pending, bool& done,
                                                std::vector<json::Value>& events) {
  if (pending.empty()) return std::nullopt;

  std::string joined;
  std::string_view data;
  if (pending.size() == 1) {
    data = pending.front();
  } else {
    // Room for the parts plus one feed between each pair: parts "a" and "bc" need 1 + 1 + 2 = 4
    // bytes for "a\nbc".
    std::size_t size = pending.size() - 1;
    for (std::string_view part : pending) size += part.size();
    joined.reserve(size);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i != 0) joined.push_back('\n');
      joined.append(pending[i]);
    }
    data = joined;
  }
  // pending is emptied before the data is judged, so it is empty on every return past this point.
  pending.clear();

  // A repeated "[DONE]" is accepted; only JSON data after one is refused. That order check comes
  // before any parsing, so even non-JSON data after "[DONE]" gives invalid_sse_order.
  if (data == "[DONE]") {
    done = true;
    return std::nullopt;
  }
  if (done) return new_validation_issue("invalid_sse_order", "sse", "received data after terminal [DONE] event");

  auto parsed = json::parse(data);
  if (!parsed) return new_validation_issue("invalid_sse_json", "sse.data", "data event is not valid JSON");
  if (!parsed->is_object()) return expected_object_issue("sse.data");
  events.push_back(std::move(*parsed));
  return std::nullopt;
}

std::expected<SseStreamSummary, ValidationIssue> validate_sse_stream(std::string_view body) {
  SseStreamSummary summary;
  if (auto issue = read_events(body, summary.done, summary.events)) return std::unexpected(std::move(*issue));
  for (std::size_t i = 0; i < summary.events.size(); ++i) {
    if (auto issue = examine_event(summary.events[i], i, summary)) return std::unexpected(std::move(*issue));
  }
  return summary;
}

}  // namespace tolmak::protocol
