// OpenAI chat-completions request validation: the structure the system relies
// on (model, messages, streaming switches, tools, tool choice). Keys it does
// not name pass unexamined. Pure functions; nothing = valid.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::protocol {

// The first issue of the body, or nullopt when the body is acceptable.
std::optional<ValidationIssue> validate_openai_request(const json::Value& body);

// One element of "tools" at `path`.
std::optional<ValidationIssue> validate_tool_definition(const json::Value& value, std::string_view path);

// The "tool_choice" value (path "$.tool_choice").
std::optional<ValidationIssue> validate_tool_choice(const json::Value& value);

}  // namespace tolmak::protocol
