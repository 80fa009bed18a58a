// The main window: a GtkWindow holding one WebKitWebView whose pages come
// from the in-memory asset table under our own scheme.
#include <string>

#include "platform/desktop/bridge_protocol.hpp"
#include "platform/desktop/callback_guard.hpp"
#include "platform/desktop/gtk_internal.hpp"

namespace tolmak::platform::desktop {

// Implemented in bridge.cpp.
BridgeResponder make_bridge_responder(WebKitScriptMessageReply* reply, JSCValue* message);
// Answers a bridge message at once, used here for refusals; make_bridge_responder instead hands
// the reply to the program's on_message to answer later.
void answer_bridge_now(WebKitScriptMessageReply* reply, JSCValue* message, bool ok, std::string_view payload);

namespace {

// The page's messages are JSON texts of a few kilobytes; anything this big is refused.
constexpr gsize kMaxBridgeMessageBytes = 4 * 1024 * 1024;
// A web process that dies is replaced after this pause (no tight loop if it keeps dying).
constexpr guint kReloadDelayMs = 500;

}  // namespace

// Holds everything the C callbacks need; each signal is connected with the Impl's address as user
// data, which stays fixed because WebWindow keeps it behind a unique_ptr. owner is set by the
// WebWindow constructor so on_delete_event can pass the window to the handler.
struct WebWindow::Impl {
  WebWindow* owner = nullptr;
  WebContent content;
  WindowEventHandler on_event;
  std::string start_uri;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list; null once destroyed
  // Child of window, destroyed with it and cleared in on_destroy; every use checks it for null.
  WebKitWebView* view = nullptr;
  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> user_content;
  // Id of a pending reload timeout, 0 when none; also keeps a second crash from scheduling another
  // reload.
  guint reload_source = 0;

  bool own_origin(const char* uri) const {
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool same = scheme != nullptr && host != nullptr && g_ascii_strcasecmp(scheme, content.scheme.c_str()) == 0 &&
                      g_ascii_strcasecmp(host, content.host.c_str()) == 0 && g_uri_get_port(parsed) == -1 &&
                      g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return same;
  }
};

namespace {

using Impl = WebWindow::Impl;

// Every answer gets nosniff and no-store; the Content-Security-Policy header is added only when a
// policy is passed. Our references to the response and the stream are dropped once the request is
// finished.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view content_type,
                 std::span<const unsigned char> bytes, const std::string* policy) {
  // The asset bytes are static; the stream only borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string type(content_type);
  // WebKit takes the bare media type here; the full value (with its charset) goes in the headers.
  const std::string media_type = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Another origin, a null path, an absent asset table or an unknown path all get the same 404; a
// found file is served with its own content type, and the policy only when it is a page.
void serve_request_unguarded(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // A byte array rather than a string literal, so it converts to the span without a trailing NUL.
  static constexpr unsigned char kNotFound[] = {'N', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedFile> file;
  if (impl->own_origin(uri) && path != nullptr && impl->content.assets) file = impl->content.assets(path);
  if (!file) {
    finish_with(request, 404, "Not Found", "text/plain; charset=utf-8", kNotFound, nullptr);
    return;
  }
  finish_with(request, 200, "OK", file->content_type, file->bytes,
              file->page ? &impl->content.content_security_policy : nullptr);
}

// Each branch answers the reply or passes it to on_message, so TRUE is returned in all of them.
gboolean on_bridge_message_unguarded(JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // WebKit does not say which frame posted; the handler is only offered to
  // our top frame by the injected script, frames are refused by the page's
  // policy, and the view must be showing our own origin.
  if (impl->view == nullptr || !impl->own_origin(webkit_web_view_get_uri(impl->view)) ||
      !jsc_value_is_string(message)) {
    answer_bridge_now(reply, message, false, kBridgeRefusedText);
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  // A null conversion becomes an empty view, which is then passed on like any other message.
  const std::string_view view_text = text == nullptr ? std::string_view() : std::string_view(text);
  // The limit is 4,194,304 bytes; a message of exactly that size is still accepted.
  if (view_text.size() > kMaxBridgeMessageBytes) {
    answer_bridge_now(reply, message, false, "command bridge message too large");
  } else if (!impl->content.on_message) {
    answer_bridge_now(reply, message, false, kBridgeDroppedText);
  } else {
    impl->content.on_message(view_text, make_bridge_responder(reply, message));
  }
  g_free(text);
  return TRUE;
}

// Navigations are allowed only to our own origin; any other target is ignored, not opened
// elsewhere. New-window requests are always ignored. Other decision types return FALSE so WebKit's
// default handling applies.
gboolean on_decide_policy_unguarded(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (impl->own_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null creates no new view for window.open or similar requests.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Clears reload_source first so a later crash can schedule again; one-shot, and skipped if the
// window was destroyed meanwhile.
gboolean reload_now(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->reload_source = 0;
  if (impl->view != nullptr) webkit_web_view_load_uri(impl->view, impl->start_uri.c_str());
  return G_SOURCE_REMOVE;
}

// A termination requested through the API is left alone. Any other schedules one reload of
// start_uri after 500 ms: crashes at t and t+100 ms give a single reload at t+500 ms.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->reload_source != 0) return;
  impl->reload_source = g_timeout_add(kReloadDelayMs, &reload_now, impl);
}

// The handler may call prevent on the event; TRUE then stops GTK from destroying the window. With
// no handler the close goes ahead.
gboolean on_delete_event_unguarded(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WindowEvent event(WindowEventKind::CloseRequested);
  if (impl->on_event) impl->on_event(*impl->owner, event);
  return event.close_prevented() ? TRUE : FALSE;
}

// GTK destroys the view with the window; clearing both pointers turns later show, hide, run_script
// and bridge checks into no-ops.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
}

// These wrappers run the _unguarded logic inside contain, each with its own label.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  contain("asset request", [&] { serve_request_unguarded(request, data); });
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  return contain("command bridge", [&] { return on_bridge_message_unguarded(message, reply, data); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return contain("navigation policy", [&] { return on_decide_policy_unguarded(decision, type, data); });
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  return contain("window event", [&] { return on_delete_event_unguarded(data); });
}

// Takes back the ScriptDone allocated in run_script, so it is freed when this returns whichever
// branch runs. A failed evaluation yields nullopt; otherwise the result's string form.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Window::ScriptDone> done(static_cast<Window::ScriptDone*>(data));
  contain("page script", [&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      g_clear_error(&error);
      (*done)(std::nullopt);
      return;
    }
    char* text = jsc_value_to_string(value);
    std::optional<std::string> answer;
    if (text != nullptr) answer.emplace(text);
    g_free(text);
    g_object_unref(value);
    (*done)(std::move(answer));
  });
}

}  // namespace

WebWindow::WebWindow(const WindowDeclaration& declaration, WebContent content, WindowEventHandler on_event)
    : declaration_(declaration), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->content = std::move(content);
  impl_->on_event = std::move(on_event);
  impl_->start_uri = impl_->content.scheme + "://" + impl_->content.host + declaration_.start_path;
}

// Removing the pending timeout keeps reload_now from running after Impl is gone; the window is
// destroyed only if GTK has not already done so.
WebWindow::~WebWindow() {
  if (impl_->reload_source != 0) g_source_remove(impl_->reload_source);
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

// Sets up in this order: context and scheme handler, content manager with the bridge and injected
// script, settings, view, window, then the first load and show. The scheme handler is registered
// before the view exists and loads start_uri. The only error is a failed bridge registration.
std::expected<void, std::string> WebWindow::open() {
  Impl& impl = *impl_;
  // Ephemeral: no cookies, storage or cache ever reach the disk.
  impl.context = GRef<WebKitWebContext>(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(impl.context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebsiteDataManager* data_manager = webkit_web_context_get_website_data_manager(impl.context.get());
  // The page talks only to its own scheme and to 127.0.0.1, never through a proxy.
  webkit_website_data_manager_set_network_proxy_settings(data_manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context.get());
  // Treats the scheme like a secure one and lets it take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, impl.content.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl.content.scheme.c_str());
  webkit_web_context_register_uri_scheme(impl.context.get(), impl.content.scheme.c_str(), &serve_request, &impl,
                                         nullptr);

  impl.user_content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  const std::string handler(kBridgeHandlerName);
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  // A null world name registers the handler in the default script world, the one the injected
  // bridge script runs in.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl.user_content.get(),
                                                                              handler.c_str(), nullptr)) {
    return std::unexpected(std::string("cannot register the command bridge"));
  }
  // The detailed signal name limits this handler to messages sent to the bridge handler's name.
  g_signal_connect(impl.user_content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&on_bridge_message), &impl);
#else
#error "WebKitGTK 2.40 or newer is required for the command bridge"
#endif
  const std::string origin_pattern = impl.content.scheme + "://" + impl.content.host + "/*";
  const gchar* allow_list[] = {origin_pattern.c_str(), nullptr};
  const std::string script = bridge_script();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(impl.user_content.get(), user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, declaration_.page_console_to_stdout ? TRUE : FALSE);

  // The view is built with the ephemeral context, the bridge-aware content manager and the
  // settings; the view keeps the settings object, so our reference is dropped right after.
  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context.get(),
                                           "user-content-manager", impl.user_content.get(), "settings", settings,
                                           nullptr));
  g_object_unref(settings);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(&on_decide_policy), &impl);
  g_signal_connect(impl.view, "create", G_CALLBACK(&on_create), &impl);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), &impl);
  // The size request keeps the view from shrinking; the geometry hints give the window manager the
  // same minimum.
  gtk_widget_set_size_request(GTK_WIDGET(impl.view), declaration_.min_width, declaration_.min_height);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl.window), declaration_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), declaration_.width, declaration_.height);
  GdkGeometry hints{};
  hints.min_width = declaration_.min_width;
  hints.min_height = declaration_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(impl.window), GTK_WIDGET(impl.view));
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(&on_delete_event), &impl);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(&on_destroy), &impl);

  // Loading starts before the window is shown, so the page can begin loading while the window
  // maps.
  webkit_web_view_load_uri(impl.view, impl.start_uri.c_str());
  gtk_widget_show_all(impl.window);
  return {};
}

// Like the other window operations, a no-op once the window has been destroyed.
void WebWindow::show() {
  if (impl_->window != nullptr) gtk_widget_show(impl_->window);
}

void WebWindow::hide() {
  if (impl_->window != nullptr) gtk_widget_hide(impl_->window);
}

void WebWindow::unminimize() {
  if (impl_->window != nullptr) gtk_window_deiconify(GTK_WINDOW(impl_->window));
}

void WebWindow::minimize() {
  if (impl_->window != nullptr) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void WebWindow::focus() {
  if (impl_->window != nullptr) gtk_window_present(GTK_WINDOW(impl_->window));
}

// With no view the completion runs at once, synchronously, with nullopt. A length of -1 means the
// script is NUL-terminated.
void WebWindow::run_script(const std::string& script, ScriptDone done) {
  if (impl_->view == nullptr) {
    done(std::nullopt);
    return;
  }
  // The callback owns the completion; WebKit calls it once, also when the view goes away.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, &on_script_done,
                                      new ScriptDone(std::move(done)));
}

}  // namespace tolmak::platform::desktop
