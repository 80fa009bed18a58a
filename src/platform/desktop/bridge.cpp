// Answers to the page's calls: held on whatever thread ran the command,
// delivered on the main thread.
#include <atomic>

#include "platform/desktop/bridge_protocol.hpp"
#include "platform/desktop/gtk_internal.hpp"

namespace tolmak::platform::desktop {

// The WebKit reply and the script context it answers into. Both references
// are touched only on the main thread; whoever answers first takes them.
struct BridgeResponder::Pending {
  Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
  ~Pending() {
    if (!answered.exchange(true)) deliver(reply, context, bridge_reply_envelope(false, kBridgeDroppedText));
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // Hands the envelope and both references to the main thread.
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
    post_to_main_thread([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};
};

void BridgeResponder::respond(bool ok, std::string payload) const {
  if (!pending_ || pending_->answered.exchange(true)) return;
  Pending::deliver(pending_->reply, pending_->context, bridge_reply_envelope(ok, payload));
}

BridgeResponder make_bridge_responder(WebKitScriptMessageReply* reply, JSCValue* message) {
  webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  return BridgeResponder(std::make_shared<BridgeResponder::Pending>(reply, context));
}

void answer_bridge_now(WebKitScriptMessageReply* reply, JSCValue* message, bool ok, std::string_view payload) {
  const std::string envelope = bridge_reply_envelope(ok, payload);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace tolmak::platform::desktop
