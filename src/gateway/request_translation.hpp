// Anthropic Messages request -> OpenAI chat-completions request body.
// Pure functions; results are new JSON values (objects keep sorted keys) that
// the caller owns. Every failure is GatewayError::InvalidRequest.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "gateway/gateway_error.hpp"

namespace tolmak::gateway {

// Validates the request (validate_anthropic_request with the two header
// flags) and maps "system", "messages", "model", "stream", "max_tokens",
// "tools" and "tool_choice"; every other key is dropped. Within one user
// message the tool results come first, in block order, then the joined text,
// so that they directly follow the assistant's tool calls. Thinking blocks of
// assistant messages are dropped. A system message inside "messages" stays at
// its place, its blocks joined as the top-level "system" is. A "stream" that
// is exactly true also asks for usage: "stream_options": {"include_usage": true}.
std::expected<json::Value, GatewayError> translate_anthropic_request(const json::Value& body,
                                                                     bool x_api_key_present,
                                                                     bool anthropic_version_present);

// A string's text, or the texts of an array's "text" blocks joined without a
// separator (other block kinds skipped). Nothing for other values, for an
// array element that is not an object, or for a "text" block whose "text" is
// not a string.
std::optional<std::string> anthropic_content_text(const json::Value& value);

// Copies source[key] into target[key] when the source holds the key (null
// included); otherwise does nothing. `target` must be an object or null.
void copy_field_if_present(const json::Value& source, json::Value& target, std::string_view key);

// An array of Anthropic tools -> an array of OpenAI function declarations;
// the first tool that cannot be translated fails the whole array.
std::expected<json::Value, GatewayError> translate_anthropic_tools(const json::Value& value);

// One Anthropic tool -> {"type":"function","function":{name, description, parameters}}.
std::optional<json::Value> translate_anthropic_tool(const json::Value& value);

// {"type":"any"|"auto"|"none"} -> "required"|"auto"|"none";
// {"type":"tool","name":N} -> {"type":"function","function":{"name":N}};
// nothing for anything else.
std::optional<json::Value> translate_tool_choice(const json::Value& value);

}  // namespace tolmak::gateway
