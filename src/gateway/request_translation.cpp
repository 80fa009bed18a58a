/*
 * Turns an Anthropic Messages request body into an OpenAI chat-completions body.
 * translate_anthropic_request first runs the validator, then puts the top-level system text first.
 * Each input message is handed to translate_message, which passes array content to a translator
 * for the user or assistant role. After that it copies model, stream and max_tokens, and
 * translates tools and tool_choice. Any shape it does not expect makes the whole request
 * InvalidRequest; no partial result is returned.
 */
#include "gateway/request_translation.hpp"

#include <utility>
#include <vector>

#include "common/text.hpp"
#include "gateway/anthropic_request_validator.hpp"

namespace tolmak::gateway {
namespace {

using Translated = std::expected<json::Value, GatewayError>;

std::unexpected<GatewayError> invalid_request() { return std::unexpected(GatewayError::InvalidRequest); }

// Both "{}" and non-object values fail.
bool is_non_empty_object(const json::Value& v) { return v.is_object() && !v.empty(); }

// The text under `key` when it is a string that is not blank; copied untrimmed.
std::optional<std::string_view> non_blank_string(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return std::nullopt;
  // A missing key, a non-string value or blank text gives nothing. The returned view points into
  // `object`, so it is valid only while that body lives.
  auto s = json::string_of(*v);
  if (!s || text::is_blank(*s)) return std::nullopt;
  return s;
}

json::Value text_message(std::string_view role, std::string_view content) {
  json::Value m = json::Value::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

// The "type" text of a content block, which must be an object with at least
// one key and a non-blank string "type".
std::optional<std::string_view> block_type(const json::Value& block) {
  if (!is_non_empty_object(block)) return std::nullopt;
  return non_blank_string(block, "type");
}

// Tool results first, in block order, then the joined text when it is not
// empty: an OpenAI history needs the "tool" messages right after the
// assistant message that made the calls.
bool translate_user_blocks(const json::Value& blocks, json::Value& out) {
  // Text blocks are joined with no separator: "Hi" and "there" become "Hithere".
  std::string joined;
  std::vector<json::Value> tool_messages;
  for (const json::Value& block : blocks) {
    auto type = block_type(block);
    if (!type) return false;
    if (*type == "tool_result") {
      auto id = non_blank_string(block, "tool_use_id");
      if (!id) return false;
      std::string content;
      // Missing content, or content that anthropic_content_text cannot read (such as a number),
      // becomes "" instead of failing the request.
      if (const json::Value* c = json::find(block, "content")) content = anthropic_content_text(*c).value_or("");
      json::Value m = json::Value::object();
      m["role"] = "tool";
      m["tool_call_id"] = *id;
      m["content"] = std::move(content);
      tool_messages.push_back(std::move(m));
    } else if (*type == "text") {
      auto t = non_blank_string(block, "text");
      if (!t) return false;
      joined += *t;
    } else {
      // Any other block type, such as "image", rejects the whole message.
      return false;
    }
  }
  // Example: blocks [text "a", tool_result "t1"] emit the tool message for t1 first, then user
  // "a". A message made only of tool results emits no user message.
  for (json::Value& m : tool_messages) out.push_back(std::move(m));
  if (!joined.empty()) out.push_back(text_message("user", joined));
  return true;
}

bool translate_assistant_blocks(const json::Value& blocks, json::Value& out) {
  std::string joined;
  json::Value calls = json::Value::array();
  for (const json::Value& block : blocks) {
    auto type = block_type(block);
    if (!type) return false;
    if (*type == "text") {
      auto t = non_blank_string(block, "text");
      if (!t) return false;
      joined += *t;
    } else if (*type == "tool_use") {
      auto id = non_blank_string(block, "id");
      if (!id) return false;
      auto name = non_blank_string(block, "name");
      if (!name) return false;
      const json::Value* input = json::find(block, "input");
      if (input == nullptr || !input->is_object()) return false;
      json::Value function = json::Value::object();
      function["name"] = *name;
      // OpenAI carries call arguments as a string, so the input object is serialised compactly.
      function["arguments"] = json::dump_compact(*input);
      json::Value call = json::Value::object();
      call["id"] = *id;
      call["type"] = "function";
      call["function"] = std::move(function);
      calls.push_back(std::move(call));
    } else if (is_thinking_block_type(*type)) {
      // The runtime cannot use an earlier answer's reasoning; drop it.
      continue;
    } else {
      return false;
    }
  }
  json::Value m = json::Value::object();
  m["role"] = "assistant";
  // An assistant message is always emitted. With only tool_use blocks, only thinking blocks or no
  // blocks at all, its content is null; tool_calls is added only when there are calls.
  if (joined.empty()) {
    m["content"] = nullptr;
  } else {
    m["content"] = std::move(joined);
  }
  if (!calls.empty()) m["tool_calls"] = std::move(calls);
  out.push_back(std::move(m));
  return true;
}

bool translate_message(const json::Value& message, json::Value& out) {
  if (!is_non_empty_object(message)) return false;
  auto role = non_blank_string(message, "role");
  if (!role) return false;
  const json::Value* content = json::find(message, "content");
  if (content == nullptr) return false;
  // String content passes through for any role, unchecked; only array content is limited to user,
  // assistant and system.
  if (auto s = json::string_of(*content)) {
    out.push_back(text_message(*role, *s));
    return true;
  }
  if (!content->is_array()) return false;
  if (*role == "user") return translate_user_blocks(*content, out);
  if (*role == "assistant") return translate_assistant_blocks(*content, out);
  if (*role == "system") {
    // Read like the top-level "system", but kept at the message's own place.
    auto text = anthropic_content_text(*content);
    if (!text) return false;
    // A system message whose text is empty is dropped.
    if (!text->empty()) out.push_back(text_message("system", *text));
    return true;
  }
  return false;
}

// The first tool that cannot be translated fails the whole list.
Translated collect_translated_tools(const json::Value& tools) {
  json::Value out = json::Value::array();
  for (const json::Value& tool : tools) {
    auto declaration = translate_anthropic_tool(tool);
    if (!declaration) return invalid_request();
    out.push_back(std::move(*declaration));
  }
  return out;
}

}  // namespace

// A string is returned as it is. In an array, the "text" of each element typed "text" is joined,
// and other typed or untyped elements are skipped. A non-object element, a text element without
// string text, or any other kind of value gives nothing. Example:
// [{"type":"image"},{"type":"text","text":"hi"}] gives "hi", and [] gives "".
std::optional<std::string> anthropic_content_text(const json::Value& value) {
  if (auto s = json::string_of(value)) return std::string(*s);
  if (!value.is_array()) return std::nullopt;
  std::string joined;
  for (const json::Value& element : value) {
    if (!element.is_object()) return std::nullopt;
    const json::Value* type = json::find(element, "type");
    // A "type" that is not a string compares unequal here, so that element is skipped rather than
    // rejected.
    if (type == nullptr || json::string_of(*type) != std::optional<std::string_view>("text")) continue;
    const json::Value* t = json::find(element, "text");
    if (t == nullptr) return std::nullopt;
    auto s = json::string_of(*t);
    if (!s) return std::nullopt;
    joined += *s;
  }
  return joined;
}

void copy_field_if_present(const json::Value& source, json::Value& target, std::string_view key) {
  // The value is copied verbatim, whatever its type, and replaces any existing value under `key`.
  if (const json::Value* v = json::find(source, key)) target[std::string(key)] = *v;
}

std::expected<json::Value, GatewayError> translate_anthropic_tools(const json::Value& value) {
  if (!value.is_array()) return invalid_request();
  return collect_translated_tools(value);
}

std::optional<json::Value> translate_anthropic_tool(const json::Value& value) {
  if (!is_non_empty_object(value)) return std::nullopt;
  auto name = non_blank_string(value, "name");
  if (!name) return std::nullopt;
  const json::Value* schema = json::find(value, "input_schema");
  if (schema == nullptr || !schema->is_object()) return std::nullopt;
  std::string_view description;
  // A missing or non-string description becomes "", so every declaration carries a description.
  if (const json::Value* d = json::find(value, "description")) description = json::string_of(*d).value_or("");

  json::Value function = json::Value::object();
  function["name"] = *name;
  function["description"] = description;
  // The schema is copied verbatim as the parameters.
  function["parameters"] = *schema;
  json::Value declaration = json::Value::object();
  declaration["type"] = "function";
  declaration["function"] = std::move(function);
  return declaration;
}

std::optional<json::Value> translate_tool_choice(const json::Value& value) {
  const json::Value* type_value = json::find(value, "type");
  if (type_value == nullptr) return std::nullopt;
  auto type = json::string_of(*type_value);
  if (!type) return std::nullopt;
  // Mapping: "any" becomes "required", and "auto" and "none" stay as they are. "tool" becomes a
  // function choice carrying the given string name.
  if (*type == "any") return json::Value("required");
  if (*type == "auto") return json::Value("auto");
  if (*type == "none") return json::Value("none");
  if (*type == "tool") {
    const json::Value* name_value = json::find(value, "name");
    if (name_value == nullptr) return std::nullopt;
    auto name = json::string_of(*name_value);
    if (!name) return std::nullopt;
    json::Value function = json::Value::object();
    function["name"] = *name;
    json::Value choice = json::Value::object();
    choice["type"] = "function";
    choice["function"] = std::move(function);
    return choice;
  }
  return std::nullopt;
}

std::expected<json::Value, GatewayError> translate_anthropic_request(const json::Value& body,
                                                                     bool x_api_key_present,
                                                                     bool anthropic_version_present) {
  // The validator sees only whether the key and version headers were present; the shape checks
  // below follow it.
  if (!validate_anthropic_request(body, x_api_key_present, anthropic_version_present)) return invalid_request();
  if (!is_non_empty_object(body)) return invalid_request();

  json::Value messages = json::Value::array();
  // The top-level system text always leads; if it is empty, no message is added.
  if (const json::Value* system = json::find(body, "system")) {
    auto text = anthropic_content_text(*system);
    if (!text) return invalid_request();
    if (!text->empty()) messages.push_back(text_message("system", *text));
  }

  const json::Value* input = json::find(body, "messages");
  // "messages" must be an array; an empty one is accepted and yields at most the system message.
  if (input == nullptr || !input->is_array()) return invalid_request();
  for (const json::Value& message : *input) {
    if (!translate_message(message, messages)) return invalid_request();
  }

  // The client's model string is forwarded unchanged.
  auto model = non_blank_string(body, "model");
  if (!model) return invalid_request();
  json::Value result = json::Value::object();
  result["model"] = *model;
  result["messages"] = std::move(messages);

  // Both fields are copied whatever their type, but only a boolean true asks for usage: a "stream"
  // of "true" is copied yet gets no stream_options.
  copy_field_if_present(body, result, "stream");
  copy_field_if_present(body, result, "max_tokens");
  // The runtime reports token usage in a stream only when asked to.
  const json::Value* stream = json::find(body, "stream");
  if (stream != nullptr && stream->is_boolean() && stream->get<bool>()) {
    result["stream_options"] = json::Value{{"include_usage", true}};
  }

  if (const json::Value* tools = json::find(body, "tools")) {
    auto translated = translate_anthropic_tools(*tools);
    // The error from translating tools is passed on unchanged; it is InvalidRequest.
    if (!translated) return std::unexpected(translated.error());
    result["tools"] = std::move(*translated);
  }
  if (const json::Value* choice = json::find(body, "tool_choice")) {
    auto translated = translate_tool_choice(*choice);
    if (!translated) return invalid_request();
    result["tool_choice"] = std::move(*translated);
  }
  return result;
}

}  // namespace tolmak::gateway
