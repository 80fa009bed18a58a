// Anthropic stop reasons from OpenAI finish reasons, and the message id used
// when the runtime names none. Shared by the plain and the streamed answer.
#pragma once

#include <optional>
#include <string_view>

namespace tolmak::gateway {

// Message id of an Anthropic answer whose upstream answer carries no usable id.
inline constexpr std::string_view kDefaultMessageId = "msg_tolmak_local_gateway";

// "length" -> "max_tokens", "content_filter" -> "refusal", "tool_calls" ->
// "tool_use"; any other text, or none, -> "end_turn". Exact comparison.
// The returned view refers to static storage.
std::string_view map_stop_reason(std::optional<std::string_view> finish_reason);

}  // namespace tolmak::gateway
