/*
 * Checks a chat-completions request body and returns its first issue, or nullopt when the body
 * passes. validate_openai_request checks the body in a fixed order: model, then messages (each
 * through validate_message), stream, stream_options, tools (each through validate_tool_definition)
 * and tool_choice last, so an earlier fault hides any later one. Assistant tool_calls are checked
 * with optional_tool_call_list from the answer side, so requests and answers share one tool-call
 * shape. Issue paths start at "$" and name the failing key or element.
 */
#include "protocol/openai_request.hpp"

#include <array>
#include <algorithm>
#include <string>
#include <utility>

#include "protocol/openai_response.hpp"

namespace tolmak::protocol {
namespace {

// Roles are matched exactly against this list, so "User" or "function" gets invalid_role. The
// order of the list has no effect.
constexpr std::array<std::string_view, 5> kRoles = {"user", "system", "developer", "tool", "assistant"};

std::optional<ValidationIssue> validate_message(const json::Value& message, const std::string& path) {
  if (!message.is_object()) return expected_object_issue(path);

  auto role = require_non_empty_string_field(message, "role", path);
  if (!role) return std::move(role.error());
  if (std::find(kRoles.begin(), kRoles.end(), *role) == kRoles.end()) {
    return new_validation_issue_owned_path("invalid_role", child_path(path, "role"), "unsupported OpenAI message role");
  }

  // Only the presence of a non-empty tool_call_id is checked here, not whether it answers an
  // earlier assistant call.
  if (*role == "tool") {
    auto id = require_non_empty_string_field(message, "tool_call_id", path);
    if (!id) return std::move(id.error());
  } else if (*role == "assistant") {
    // Parsed only to prove their shape; the calls are not used further.
    auto calls = optional_tool_call_list(json::find(message, "tool_calls"), child_path(path, "tool_calls"));
    if (!calls) return std::move(calls.error());
  }

  // Absent content passes. For an array, the parts themselves are not examined.
  if (const json::Value* content = json::find(message, "content")) {
    if (!content->is_null() && !content->is_string() && !content->is_array()) {
      return new_validation_issue_owned_path("invalid_type", child_path(path, "content"),
                                             "expected a string, content-part array, or null");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ValidationIssue> validate_openai_request(const json::Value& body) {
  if (!body.is_object()) return expected_object_issue("$");

  if (auto model = require_non_empty_string_field(body, "model", "$"); !model) return std::move(model.error());

  auto messages = require_field(body, "messages", "$");
  if (!messages) return std::move(messages.error());
  if (!(*messages)->is_array()) return expected_array_issue("$.messages");
  // An empty array fails here. The loop below stops at the first bad message, so with messages
  // [ok, ok, bad] the issue comes from element 2.
  if ((*messages)->empty()) return new_validation_issue("invalid_value", "$.messages", "messages must not be empty");
  std::size_t index = 0;
  for (const json::Value& message : **messages) {
    if (auto issue = validate_message(message, element_path("$.messages", index))) return issue;
    ++index;
  }

  // An absent stream passes, but a string "true" fails as invalid_type.
  if (const json::Value* stream = json::find(body, "stream"); stream != nullptr && !stream->is_boolean()) {
    return new_validation_issue("invalid_type", "$.stream", "expected a boolean");
  }

  // stream_options is checked the same way whether stream is true, false or absent.
  if (const json::Value* options = json::find(body, "stream_options")) {
    if (!options->is_object()) return expected_object_issue("$.stream_options");
    const json::Value* include_usage = json::find(*options, "include_usage");
    if (include_usage != nullptr && !include_usage->is_boolean()) {
      return new_validation_issue("invalid_type", "$.stream_options.include_usage", "expected a boolean");
    }
  }

  if (const json::Value* tools = json::find(body, "tools")) {
    if (!tools->is_array()) return expected_array_issue("$.tools");
    // index is reused from the messages loop, so it must restart at 0 for the tool paths.
    index = 0;
    for (const json::Value& tool : *tools) {
      if (auto issue = validate_tool_definition(tool, element_path("$.tools", index))) return issue;
      ++index;
    }
  }

  // tool_choice is checked on its own: a function it names is not compared with the names in
  // tools.
  if (const json::Value* choice = json::find(body, "tool_choice")) return validate_tool_choice(*choice);
  return std::nullopt;
}

std::optional<ValidationIssue> validate_tool_definition(const json::Value& value, std::string_view path) {
  if (!value.is_object()) return expected_object_issue(path);

  auto type = require_non_empty_string_field(value, "type", path);
  if (!type) return std::move(type.error());
  if (*type != "function") {
    return new_validation_issue_owned_path("unsupported_tool_type", child_path(path, "type"),
                                           "only function tools are supported");
  }

  auto function = require_field(value, "function", path);
  if (!function) return std::move(function.error());
  const std::string function_path = child_path(path, "function");
  if (!(*function)->is_object()) return expected_object_issue(function_path);

  if (auto name = require_non_empty_string_field(**function, "name", function_path); !name) return std::move(name.error());

  // parameters may be absent. When present, only its being an object is checked, not its schema.
  if (const json::Value* parameters = json::find(**function, "parameters");
      parameters != nullptr && !parameters->is_object()) {
    return expected_object_issue(child_path(function_path, "parameters"));
  }
  return std::nullopt;
}

std::optional<ValidationIssue> validate_tool_choice(const json::Value& value) {
  constexpr std::string_view kPath = "$.tool_choice";
  // Only these three exact strings pass. Any other string, such as "any", falls to the object test
  // below and gets invalid_value at $.tool_choice.
  if (const auto s = json::string_of(value); s && (*s == "none" || *s == "auto" || *s == "required")) {
    return std::nullopt;
  }
  if (!value.is_object()) {
    return new_validation_issue("invalid_value", kPath, "expected none, auto, required, or a function choice object");
  }

  auto type = require_non_empty_string_field(value, "type", kPath);
  if (!type) return std::move(type.error());
  if (*type != "function") {
    return new_validation_issue("unsupported_tool_type", "$.tool_choice.type",
                                "only function tool choices are supported");
  }
  auto function = require_field(value, "function", kPath);
  if (!function) return std::move(function.error());
  if (!(*function)->is_object()) return expected_object_issue("$.tool_choice.function");
  if (auto name = require_non_empty_string_field(**function, "name", "$.tool_choice.function"); !name) {
    return std::move(name.error());
  }
  return std::nullopt;
}

}  // namespace tolmak::protocol
