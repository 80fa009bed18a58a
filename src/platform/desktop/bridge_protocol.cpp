/*
 * Builds the bridge script's text and the JSON envelopes its promise handler unpacks: ok envelopes
 * resolve with their value, others reject with their error text.
 */
#include "platform/desktop/bridge_protocol.hpp"

#include "common/json.hpp"

namespace tolmak::platform::desktop {

// In a subframe, or where the handler is missing, the script returns before defining invoke, so
// the page has no bridge there.
std::string bridge_script() {
  // The handler is captured before any page script runs, so replacing
  // window.webkit later changes nothing; `invoke` cannot be redefined.
  std::string script = R"JS((() => {
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@NAME@;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const plainText = (error) =>
    typeof error === 'string' ? error : error && typeof error.message === 'string' ? error.message : String(error);
  const invoke = (cmd, args, options) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (error) {
      return Promise.reject(plainText(error));
    }
    return post(message).then(
      (envelope) => {
        const reply = JSON.parse(envelope);
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (error) => Promise.reject(plainText(error)),
    );
  };
  Object.defineProperty(window, 'invoke', { value: invoke, writable: false, configurable: false, enumerable: false });
})();
)JS";
  const std::string_view marker = "@NAME@";
  // Replaces only the first marker; the script text holds exactly one.
  script.replace(script.find(marker), marker.size(), kBridgeHandlerName);
  return script;
}

std::string bridge_reply_envelope(bool ok, std::string_view payload) {
  // The payload is spliced in verbatim, so it must already be valid JSON text: payload "42" gives
  // {"ok":true,"value":42}.
  if (ok) return R"({"ok":true,"value":)" + std::string(payload) + "}";
  // The error text becomes a JSON string value, so the script's JSON.parse hands the page the
  // plain text back.
  return R"({"ok":false,"error":)" + json::dump_compact(json::Value(std::string(payload))) + "}";
}

}  // namespace tolmak::platform::desktop
