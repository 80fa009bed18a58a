/*
 * Maps an optional OpenAI finish reason to an Anthropic stop reason by exact comparison, falling
 * back to "end_turn".
 */
#include "gateway/stop_reason.hpp"

namespace tolmak::gateway {

std::string_view map_stop_reason(std::optional<std::string_view> finish_reason) {
  if (!finish_reason) return "end_turn";
  if (*finish_reason == "length") return "max_tokens";
  if (*finish_reason == "content_filter") return "refusal";
  if (*finish_reason == "tool_calls") return "tool_use";
  return "end_turn";
}

}  // namespace tolmak::gateway
