/*
 * Validates an Anthropic Messages body from the top down: headers, then model, then each message
 * with its role and content blocks, then the optional tools. The helpers wrap protocol field
 * lookups and keep only success or the first ValidationIssue, whose path names the offending value
 * below "$". The role parsed for a message decides which block types validate_content_block
 * accepts.
 */
#include "gateway/anthropic_request_validator.hpp"

#include <string>
#include <string_view>

namespace tolmak::gateway {
namespace {

using protocol::ValidationIssue;
using Result = std::expected<void, ValidationIssue>;

// `require_non_empty_string_field`, keeping only the outcome.
Result require_text_field(const json::Value& object, std::string_view key, std::string_view parent) {
  // The string value is discarded; only presence, type and non-emptiness matter here.
  auto text = protocol::require_non_empty_string_field(object, key, parent);
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

// `require_field` followed by an object check at parent.key.
Result require_object_field(const json::Value& object, std::string_view key, std::string_view parent) {
  auto field = protocol::require_field(object, key, parent);
  if (!field) return std::unexpected(std::move(field.error()));
  // A field that is present but holds another type is reported as an object expectation at the
  // child path built from parent and key.
  if (!(*field)->is_object()) return std::unexpected(protocol::expected_object_issue(protocol::child_path(parent, key)));
  return {};
}

enum class Role { User, Assistant, System };

// The issue points at the block's "type" member, not at the block itself.
std::unexpected<ValidationIssue> unsupported_block(const std::string& path) {
  return std::unexpected(protocol::new_validation_issue_owned_path(
      "unsupported_content_block", protocol::child_path(path, "type"), "unsupported Anthropic content block type"));
}

Result validate_content_block(const json::Value& block, Role role, const std::string& path) {
  if (!block.is_object()) return std::unexpected(protocol::expected_object_issue(path));
  auto type = protocol::require_non_empty_string_field(block, "type", path);
  if (!type) return std::unexpected(std::move(type.error()));

  // Text blocks are allowed for every role; any other type is refused for system messages before
  // further checks.
  if (*type == "text") return require_text_field(block, "text", path);
  if (role == Role::System) return unsupported_block(path);
  const bool user_role = role == Role::User;
  // tool_use is accepted from user and assistant messages alike and needs a non-empty id, a
  // non-empty name and an object input.
  if (*type == "tool_use") {
    if (auto r = require_text_field(block, "id", path); !r) return r;
    if (auto r = require_text_field(block, "name", path); !r) return r;
    return require_object_field(block, "input", path);
  }
  if (*type == "tool_result") {
    if (!user_role) {
      return std::unexpected(protocol::new_validation_issue_cloned_path(
          "invalid_tool_result_role", path, "tool_result blocks must be sent in a user message"));
    }
    return require_text_field(block, "tool_use_id", path);
  }
  // System has already returned and user is excluded here, so thinking blocks pass only in
  // assistant messages, with no check of their contents.
  if (!user_role && is_thinking_block_type(*type)) return {};
  return unsupported_block(path);
}

Result validate_message(const json::Value& message, const std::string& path) {
  if (!message.is_object()) return std::unexpected(protocol::expected_object_issue(path));

  auto role = protocol::require_non_empty_string_field(message, "role", path);
  if (!role) return std::unexpected(std::move(role.error()));
  Role kind;
  if (*role == "user") {
    kind = Role::User;
  } else if (*role == "assistant") {
    kind = Role::Assistant;
  } else if (*role == "system") {
    kind = Role::System;
  } else {
    // Any other non-empty role string is refused at the role member's path.
    return std::unexpected(protocol::new_validation_issue_owned_path(
        "invalid_role", protocol::child_path(path, "role"), "Anthropic Messages only accepts user and assistant roles"));
  }

  auto content = protocol::require_field(message, "content", path);
  if (!content) return std::unexpected(std::move(content.error()));
  // String content is accepted as it is; only array content is checked block by block, each
  // block's path carrying its index.
  if ((*content)->is_string()) return {};
  const std::string content_path = protocol::child_path(path, "content");
  if (!(*content)->is_array()) return std::unexpected(protocol::expected_array_issue(content_path));

  std::size_t index = 0;
  for (const json::Value& block : **content) {
    if (auto r = validate_content_block(block, kind, protocol::element_path(content_path, index)); !r) return r;
    ++index;
  }
  return {};
}

Result validate_tool(const json::Value& tool, const std::string& path) {
  if (!tool.is_object()) return std::unexpected(protocol::expected_object_issue(path));
  if (auto r = require_text_field(tool, "name", path); !r) return r;
  return require_object_field(tool, "input_schema", path);
}

}  // namespace

bool is_thinking_block_type(std::string_view type) { return type == "thinking" || type == "redacted_thinking"; }

std::expected<void, protocol::ValidationIssue> validate_anthropic_request(const json::Value& body,
                                                                          bool x_api_key_present,
                                                                          bool anthropic_version_present) {
  // Header presence is checked before the body, so a request missing x-api-key reports that even
  // when its body is malformed.
  if (!x_api_key_present) {
    return std::unexpected(protocol::new_validation_issue(
        "missing_header", "x-api-key", "x-api-key header is required by the Anthropic Messages protocol"));
  }
  if (!anthropic_version_present) {
    return std::unexpected(protocol::new_validation_issue(
        "missing_header", "anthropic-version", "anthropic-version header is required by the Anthropic Messages protocol"));
  }
  if (!body.is_object()) return std::unexpected(protocol::expected_object_issue("$"));

  if (auto r = require_text_field(body, "model", "$"); !r) return r;

  auto messages = protocol::require_field(body, "messages", "$");
  if (!messages) return std::unexpected(std::move(messages.error()));
  if (!(*messages)->is_array()) return std::unexpected(protocol::expected_array_issue("$.messages"));
  // Emptiness is checked after the type, so "messages": {} reports an array expectation rather
  // than emptiness.
  if ((*messages)->empty()) {
    return std::unexpected(protocol::new_validation_issue("invalid_value", "$.messages", "messages must not be empty"));
  }
  std::size_t index = 0;
  for (const json::Value& message : **messages) {
    if (auto r = validate_message(message, protocol::element_path("$.messages", index)); !r) return r;
    ++index;
  }

  // tools is optional; when present it must be an array whose entries each have a non-empty name
  // and an object input_schema.
  if (const json::Value* tools = json::find(body, "tools")) {
    if (!tools->is_array()) return std::unexpected(protocol::expected_array_issue("$.tools"));
    index = 0;
    for (const json::Value& tool : *tools) {
      if (auto r = validate_tool(tool, protocol::element_path("$.tools", index)); !r) return r;
      ++index;
    }
  }
  return {};
}

}  // namespace tolmak::gateway
