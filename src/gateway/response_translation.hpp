// OpenAI chat-completions answer -> one Anthropic Messages answer object.
// Pure function; the result is a new JSON value (sorted keys) that the caller
// owns. Every failure is GatewayError::InvalidUpstreamResponse.
#pragma once

#include <expected>
#include <string_view>

#include "common/json.hpp"
#include "gateway/gateway_error.hpp"

namespace tolmak::gateway {

// Validates the answer (validate_openai_response), then builds {"id","type",
// "role","model","content","stop_reason","stop_sequence","usage"} from its first
// choice: a thinking block from "reasoning_content" (or, when that key is
// absent, "reasoning"), a text block, and one tool_use block per call. An
// answer that yields no block fails. `fallback_model` names the model when
// the answer does not.
std::expected<json::Value, GatewayError> translate_openai_response(const json::Value& answer,
                                                                   std::string_view fallback_model);

}  // namespace tolmak::gateway
