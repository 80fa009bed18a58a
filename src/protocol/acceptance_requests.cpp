/*
 * Builds the JSON bodies the acceptance run posts to the chat endpoint: a plain chat, its streamed
 * form with usage, a forced Read tool call, and a continuation that replays the forced exchange
 * with a fixture answer for each call. Small helpers assemble messages, the common chat body and
 * the Read tool declaration, and the public builders compose them. Every builder returns a fresh
 * value.
 */
#include "protocol/acceptance_requests.hpp"

#include <utility>

namespace tolmak::protocol {
namespace {

constexpr std::string_view kPlainPrompt = "Reply with a short acknowledgement.";
constexpr std::string_view kForcedPrompt =
    "Use the declared Read tool for the virtual fixture README.md. Do not access a real file.";
// The text every tool message returns as the Read result; no file is read to produce it.
constexpr std::string_view kFixtureContent = "fixture README content";

json::Value message(std::string_view role, json::Value content) {
  json::Value m = json::Value::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

json::Value chat_request(std::string_view model_id, json::Value messages, bool stream) {
  json::Value body = json::Value::object();
  body["messages"] = std::move(messages);
  body["model"] = model_id;
  // Always written, even when false, so the plain chat states stream:false explicitly.
  body["stream"] = stream;
  return body;
}

// The Read declaration is a function tool whose parameters schema is an object with one required
// string property, path.
json::Value read_tool() {
  json::Value path = json::Value::object();
  path["type"] = "string";
  json::Value parameters = json::Value::object();
  parameters["properties"] = json::Value::object();
  parameters["properties"]["path"] = std::move(path);
  parameters["required"] = json::Value::array({"path"});
  parameters["type"] = "object";
  json::Value function = json::Value::object();
  function["description"] = "Read a virtual test fixture. This never accesses a real file.";
  function["name"] = "Read";
  function["parameters"] = std::move(parameters);
  json::Value tool = json::Value::object();
  tool["function"] = std::move(function);
  tool["type"] = "function";
  return tool;
}

json::Value with_read_tool(json::Value body) {
  // Replaces any existing tools member with an array holding only the Read tool.
  body["tools"] = json::Value::array();
  body["tools"].push_back(read_tool());
  return body;
}

}  // namespace

json::Value build_plain_chat_request(std::string_view model_id) {
  json::Value messages = json::Value::array();
  messages.push_back(message("user", kPlainPrompt));
  return chat_request(model_id, std::move(messages), false);
}

json::Value build_streaming_chat_request(std::string_view model_id) {
  json::Value body = build_plain_chat_request(model_id);
  // Overwrites the false flag set by the plain builder, so both requests carry the identical user
  // message.
  body["stream"] = true;
  body["stream_options"] = json::Value::object();
  body["stream_options"]["include_usage"] = true;
  return body;
}

json::Value forced_tool_call_messages() {
  json::Value messages = json::Value::array();
  messages.push_back(message("user", kForcedPrompt));
  return messages;
}

json::Value build_forced_tool_call_request(std::string_view model_id, json::Value messages) {
  json::Value body = with_read_tool(chat_request(model_id, std::move(messages), false));
  // "required" obliges the model to answer with a tool call; the continuation request leaves
  // tool_choice out.
  body["tool_choice"] = "required";
  return body;
}

json::Value build_tool_result_continuation_request(std::string_view model_id, json::Value messages) {
  return with_read_tool(chat_request(model_id, std::move(messages), false));
}

json::Value tool_call_to_message_json(const OpenAiToolCall& call) {
  json::Value function = json::Value::object();
  // The arguments text goes back exactly as received, so the history repeats the call verbatim.
  function["arguments"] = call.arguments;
  function["name"] = call.name;
  json::Value out = json::Value::object();
  out["function"] = std::move(function);
  out["id"] = call.id;
  out["type"] = call.type;
  return out;
}

json::Value build_tool_result_history(std::span<const OpenAiToolCall> calls) {
  json::Value history = forced_tool_call_messages();
  // The assistant turn's content is set to JSON null; its calls travel in tool_calls.
  json::Value assistant = message("assistant", nullptr);
  assistant["tool_calls"] = json::Value::array();
  for (const OpenAiToolCall& call : calls) assistant["tool_calls"].push_back(tool_call_to_message_json(call));
  history.push_back(std::move(assistant));
  // Every call is answered: a history that left one open would fail the
  // server for the runner's own omission.
  for (const OpenAiToolCall& call : calls) {
    json::Value tool = message("tool", kFixtureContent);
    tool["tool_call_id"] = call.id;
    history.push_back(std::move(tool));
  }
  return history;
}

}  // namespace tolmak::protocol
