// The page side of the command bridge and the shape of its answers. The
// script, injected at document start into our own origin's top frame,
// defines the global `invoke(cmd, args, options)`: it posts
// {"cmd": cmd, "args": args} as JSON text to the reply-capable message
// handler and settles with the answer envelope built here: resolved with the
// result value, or rejected with the plain error text.
#pragma once

#include <string>
#include <string_view>

namespace tolmak::platform::desktop {

// The name of the WebKit script message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kBridgeHandlerName = "tolmakInvoke";

// Answered when a call is dropped without an answer, or comes from elsewhere.
inline constexpr std::string_view kBridgeDroppedText = "command bridge call was not answered";
inline constexpr std::string_view kBridgeRefusedText = "command bridge refused a call from outside the application";

// The user script text.
std::string bridge_script();

// ok: {"ok":true,"value":<payload>} where `payload` is JSON text;
// otherwise {"ok":false,"error":"<payload as a JSON string>"}.
std::string bridge_reply_envelope(bool ok, std::string_view payload);

}  // namespace tolmak::platform::desktop
