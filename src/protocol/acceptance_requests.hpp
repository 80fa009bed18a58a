// The request bodies of an acceptance run, built as JSON values (written with
// sorted keys). The model id goes in exactly as listed by the server.
#pragma once

#include <span>
#include <string_view>

#include "common/json.hpp"
#include "protocol/openai_response.hpp"

namespace tolmak::protocol {

// The plain chat: one user message asking for a short acknowledgement.
json::Value build_plain_chat_request(std::string_view model_id);

// The same message streamed, with usage in the stream.
json::Value build_streaming_chat_request(std::string_view model_id);

// The single user message that asks for the Read tool, as a messages array.
json::Value forced_tool_call_messages();

// `messages` with the Read tool declared and a tool call required.
json::Value build_forced_tool_call_request(std::string_view model_id, json::Value messages);

// `messages` with the Read tool declared and no tool choice.
json::Value build_tool_result_continuation_request(std::string_view model_id, json::Value messages);

// A call as it appears in an assistant message; the arguments text is kept
// as a string, unparsed.
json::Value tool_call_to_message_json(const OpenAiToolCall& call);

// The continuation history: the forced user message, the assistant message
// carrying every call (content null), then one tool message per call in the
// calls' order, each answering its own id with the fixture text.
json::Value build_tool_result_history(std::span<const OpenAiToolCall> calls);

}  // namespace tolmak::protocol
