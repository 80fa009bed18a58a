#include "gateway/stream_translation.hpp"

#include <limits>

#include "common/text.hpp"
#include "gateway/stop_reason.hpp"

namespace tolmak::gateway {
namespace {

using Failure = std::unexpected<GatewayError>;
constexpr Failure kInvalid{GatewayError::InvalidUpstreamResponse};

std::uint64_t take_block_index(StreamTranslationState& state) {
  const std::uint64_t index = state.next_block_index;
  if (state.next_block_index != std::numeric_limits<std::uint64_t>::max()) ++state.next_block_index;
  return index;
}

const std::string* non_empty_string(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

const json::Value* unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  return (v != nullptr && json::is_unsigned(*v)) ? v : nullptr;
}

void emit_delta(std::string& out, std::uint64_t block_index, json::Value delta) {
  json::Value data = json::Value::object();
  data["delta"] = std::move(delta);
  data["index"] = block_index;
  data["type"] = "content_block_delta";
  write_sse_event(out, "content_block_delta", data);
}

// Adopts an id or name: equal repeats are accepted, a different value fails.
bool adopt(std::string& field, const std::string& value) {
  if (!field.empty() && field != value) return false;
  field = value;
  return true;
}

std::expected<void, GatewayError> apply_tool_call(StreamTranslationState& state, const json::Value& element,
                                                  std::string& out) {
  if (!element.is_object() || element.empty()) return kInvalid;
  const json::Value* index_value = unsigned_member(element, "index");
  if (index_value == nullptr) return kInvalid;
  const auto call_index = index_value->get<std::uint64_t>();
  const json::Value* function = json::find(element, "function");
  if (function != nullptr && !function->is_object()) function = nullptr;

  StreamToolCall& call = state.tool_calls[call_index];
  if (call.closed) return kInvalid;
  if (const json::Value* id = json::find(element, "id"); id != nullptr && id->is_string()) {
    if (!adopt(call.id, id->get_ref<const std::string&>())) return kInvalid;
  }
  if (function != nullptr) {
    if (const json::Value* name = json::find(*function, "name"); name != nullptr && name->is_string()) {
      if (!adopt(call.name, name->get_ref<const std::string&>())) return kInvalid;
    }
    if (const json::Value* args = json::find(*function, "arguments"); args != nullptr && args->is_string()) {
      call.pending_arguments += args->get_ref<const std::string&>();
    }
  }
  if (!call.block_index && !call.id.empty() && !call.name.empty()) {
    close_tool_block(state, out);
    const std::uint64_t block_index = take_block_index(state);
    json::Value block = json::Value::object();
    block["type"] = "tool_use";
    block["id"] = call.id;
    block["name"] = call.name;
    block["input"] = json::Value::object();
    emit_content_block_start(out, block_index, std::move(block));
    call.block_index = block_index;
    state.open_block = OpenToolBlock{call_index, block_index};
  }
  if (call.block_index && !call.pending_arguments.empty()) {
    json::Value delta = json::Value::object();
    delta["type"] = "input_json_delta";
    delta["partial_json"] = std::move(call.pending_arguments);
    emit_delta(out, *call.block_index, std::move(delta));
    call.pending_arguments.clear();
  }
  return {};
}

std::expected<void, GatewayError> apply_choice(StreamTranslationState& state, const json::Value& choice,
                                               std::string& out) {
  if (!choice.is_object()) return {};
  if (const json::Value* reason = json::find(choice, "finish_reason"); reason != nullptr && reason->is_string()) {
    state.finish_reason = reason->get<std::string>();
  }
  const json::Value* delta = json::find(choice, "delta");
  if (delta == nullptr || !delta->is_object() || delta->empty()) return {};

  // "reasoning_content" wins whenever present, even when it carries nothing.
  const json::Value* reasoning = json::find(*delta, "reasoning_content");
  if (reasoning == nullptr) reasoning = json::find(*delta, "reasoning");
  if (const std::string* text = non_empty_string(reasoning)) emit_text_or_thinking_delta(state, true, *text, out);
  if (const std::string* text = non_empty_string(json::find(*delta, "content"))) {
    emit_text_or_thinking_delta(state, false, *text, out);
  }
  if (const json::Value* calls = json::find(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const json::Value& element : *calls) {
      if (auto applied = apply_tool_call(state, element, out); !applied) return applied;
    }
  }
  return {};
}

std::expected<void, GatewayError> finish_stream(StreamTranslationState& state, std::string& out) {
  if (!state.message_started) emit_message_start(state, nullptr, out);
  close_tool_block(state, out);
  for (const auto& [index, call] : state.tool_calls) {
    if (!call.block_index || call.id.empty() || call.name.empty()) return kInvalid;
  }
  json::Value delta = json::Value::object();
  delta["stop_reason"] = std::string(map_stop_reason(state.finish_reason));
  delta["stop_sequence"] = nullptr;
  json::Value usage = json::Value::object();
  usage["input_tokens"] = state.prompt_tokens;
  usage["output_tokens"] = state.completion_tokens;
  json::Value data = json::Value::object();
  data["delta"] = std::move(delta);
  data["type"] = "message_delta";
  data["usage"] = std::move(usage);
  write_sse_event(out, "message_delta", data);
  write_sse_event(out, "message_stop", json::Value{{"type", "message_stop"}});
  state.done = true;
  return {};
}

}  // namespace

void write_sse_event(std::string& out, std::string_view event_name, const json::Value& data) {
  out += "event: ";
  out += event_name;
  out += "\ndata: ";
  json::append_compact(out, data);
  out += "\n\n";
}

void emit_content_block_start(std::string& out, std::uint64_t block_index, json::Value content_block) {
  json::Value data = json::Value::object();
  data["content_block"] = std::move(content_block);
  data["index"] = block_index;
  data["type"] = "content_block_start";
  write_sse_event(out, "content_block_start", data);
}

void emit_content_block_stop(std::string& out, std::uint64_t block_index) {
  json::Value data = json::Value::object();
  data["index"] = block_index;
  data["type"] = "content_block_stop";
  write_sse_event(out, "content_block_stop", data);
}

void close_tool_block(StreamTranslationState& state, std::string& out) {
  const OpenBlock open = std::exchange(state.open_block, NoOpenBlock{});
  if (const auto* tool = std::get_if<OpenToolBlock>(&open)) {
    state.tool_calls[tool->call_index].closed = true;
    emit_content_block_stop(out, tool->block_index);
  } else if (const auto* thinking = std::get_if<OpenThinkingBlock>(&open)) {
    emit_content_block_stop(out, thinking->block_index);
  } else if (const auto* text = std::get_if<OpenTextBlock>(&open)) {
    emit_content_block_stop(out, text->block_index);
  }
}

void emit_message_start(StreamTranslationState& state, const json::Value* chunk, std::string& out) {
  if (state.message_started) return;
  const std::string* id = chunk != nullptr ? non_empty_string(json::find(*chunk, "id")) : nullptr;
  const std::string* model = chunk != nullptr ? non_empty_string(json::find(*chunk, "model")) : nullptr;
  json::Value usage = json::Value::object();
  usage["input_tokens"] = 0u;
  usage["output_tokens"] = 0u;
  json::Value message = json::Value::object();
  message["content"] = json::Value::array();
  message["id"] = id != nullptr ? *id : std::string(kDefaultMessageId);
  message["model"] = model != nullptr ? *model : state.fallback_model;
  message["role"] = "assistant";
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["type"] = "message";
  message["usage"] = std::move(usage);
  json::Value data = json::Value::object();
  data["message"] = std::move(message);
  data["type"] = "message_start";
  write_sse_event(out, "message_start", data);
  state.message_started = true;
}

void emit_text_or_thinking_delta(StreamTranslationState& state, bool thinking, std::string_view text,
                                 std::string& out) {
  std::optional<std::uint64_t> index;
  if (thinking) {
    if (const auto* open = std::get_if<OpenThinkingBlock>(&state.open_block)) index = open->block_index;
  } else if (const auto* open = std::get_if<OpenTextBlock>(&state.open_block)) {
    index = open->block_index;
  }
  if (!index) {
    close_tool_block(state, out);
    index = take_block_index(state);
    json::Value block = json::Value::object();
    block["type"] = thinking ? "thinking" : "text";
    block[thinking ? "thinking" : "text"] = "";
    emit_content_block_start(out, *index, std::move(block));
    if (thinking) {
      state.open_block = OpenThinkingBlock{*index};
    } else {
      state.open_block = OpenTextBlock{*index};
    }
  }
  json::Value delta = json::Value::object();
  delta["type"] = thinking ? "thinking_delta" : "text_delta";
  delta[thinking ? "thinking" : "text"] = std::string(text);
  emit_delta(out, *index, std::move(delta));
}

std::expected<void, GatewayError> translate_openai_stream_chunk(StreamTranslationState& state,
                                                                std::string_view payload, std::string& out) {
  if (state.done) return kInvalid;  // data after "[DONE]"
  if (text::trim_white_space(payload) == "[DONE]") return finish_stream(state, out);
  auto parsed = json::parse(payload);
  if (!parsed) return kInvalid;
  const json::Value& chunk = *parsed;
  // The runtime reports a failure during generation as a chunk with a
  // top-level "error" and then still ends the stream normally: the answer
  // is broken and must not look complete.
  if (json::find(chunk, "error") != nullptr) return kInvalid;

  emit_message_start(state, &chunk, out);
  if (const json::Value* usage = json::find(chunk, "usage"); usage != nullptr && usage->is_object()) {
    if (const json::Value* p = unsigned_member(*usage, "prompt_tokens")) state.prompt_tokens = p->get<std::uint64_t>();
    if (const json::Value* c = unsigned_member(*usage, "completion_tokens")) {
      state.completion_tokens = c->get<std::uint64_t>();
    }
  }
  if (const json::Value* choices = json::find(chunk, "choices"); choices != nullptr && choices->is_array()) {
    for (const json::Value& choice : *choices) {
      if (auto applied = apply_choice(state, choice, out); !applied) return applied;
    }
  }
  return {};
}

}  // namespace tolmak::gateway
