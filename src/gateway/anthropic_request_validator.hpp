// Shape check of an Anthropic Messages request before it is translated.
// Pure and re-entrant: reports the first failure and changes nothing.
#pragma once

#include <expected>
#include <string_view>

#include "common/json.hpp"
#include "protocol/validation_issue.hpp"

namespace tolmak::gateway {

// "thinking" or "redacted_thinking": blocks of a previous answer that a client
// may send back in an assistant message; the translation drops them.
bool is_thinking_block_type(std::string_view type);

// Checks the two header flags (presence only), the model, the messages with
// their content blocks and the tools; every other key passes unexamined.
// Roles are "user", "assistant" and "system" (agent clients put notes in the
// middle of a conversation as system messages); a system message's blocks
// may only be text. Assistant messages may carry "thinking" and
// "redacted_thinking" blocks (clients send a previous answer back as it
// came); user messages may not.
std::expected<void, protocol::ValidationIssue> validate_anthropic_request(const json::Value& body,
                                                                          bool x_api_key_present,
                                                                          bool anthropic_version_present);

}  // namespace tolmak::gateway
