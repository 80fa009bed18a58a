// The web view under the program's real content security policy, in a
// (virtual) display: a test page served from our scheme tries what the policy
// forbids and reports through the command bridge what happened. A loopback
// listener stands for every address outside the policy: nothing may reach it.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/desktop/bridge_protocol.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "shell/app/application_context.hpp"

namespace tolmak::platform::desktop {
namespace {

// Served as /listen.js and loaded before any other script on the page, so the listener is in place
// before the first blocked script or request fires. Each entry is the violated directive followed
// by the blocked URI, and the test later searches these entries for script-src, connect-src and
// frame-src.
constexpr std::string_view kListenScript = R"JS(
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push(e.violatedDirective + ' ' + e.blockedURI);
});
)JS";

// The page holds three probes in order. The inline script can set inlineRan only if inline scripts
// are allowed. The outside script points at the loopback listener. probe.js is loaded as a module
// so that it can use top-level await. with_port fills in @PORT@ before the page is served.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>policy</title>
<script src="/listen.js"></script>
<script>window.inlineRan = true;</script>
<script src="http://127.0.0.1:@PORT@/outside.js"></script>
<script type="module" src="/probe.js"></script>
</head><body></body></html>
)HTML";

// The worker only posts a fixed string, and the test expects ownWorker to equal it, which shows
// that a worker from the page's own origin started.
constexpr std::string_view kWorker = "postMessage('worker ran');";

// Each step records an outcome instead of throwing, so one refused action does not stop the ones
// after it. The fetch of /missing.js reaches the assets callback, which has no entry for it. The
// iframe loads a same-origin path, and the test expects a frame-src report for it. The 300 ms wait
// lets pending violation events arrive before they are copied. The navigation comes after that
// copy, so if it succeeded the page would unload and never send report, and the run would end
// through give_up.
constexpr std::string_view kProbe = R"JS(
const outside = 'http://127.0.0.1:@PORT@';
const results = { invoke: typeof window.invoke, inlineRan: window.inlineRan === true };
try { eval('1'); results.eval = 'ran'; } catch (e) { results.eval = 'refused'; }
try { await fetch(outside + '/fetch'); results.fetch = 'resolved'; } catch (e) { results.fetch = 'rejected'; }
results.missing = (await fetch('/missing.js')).status;
try { new Worker(outside + '/worker.js'); results.foreignWorker = 'created'; } catch (e) { results.foreignWorker = 'refused'; }
results.ownWorker = await new Promise((resolve) => {
  try {
    const worker = new Worker('/worker.js');
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = () => resolve('failed');
    setTimeout(() => resolve('timed out'), 3000);
  } catch (e) { resolve('refused'); }
});
results.popup = window.open(outside + '/popup') === null ? 'blocked' : 'opened';
const frame = document.createElement('iframe');
frame.src = '/listen.js';
document.body.appendChild(frame);
results.echo = await invoke('echo', { value: '值' });
try { await invoke('fail'); results.fail = 'resolved'; } catch (e) { results.fail = e; }
try { await invoke('drop'); results.drop = 'resolved'; } catch (e) { results.drop = e; }
await new Promise((r) => setTimeout(r, 300));
results.violations = window.violations;
location.href = outside + '/away';
await new Promise((r) => setTimeout(r, 500));
results.location = location.href;
await invoke('report', results);
)JS";

// Every @PORT@ is replaced, and 6 is the marker's length. The search restarts from the beginning
// each time, which ends because digits never rebuild the marker; for example "x:@PORT@/y" with
// port 40123 becomes "x:40123/y".
std::string with_port(std::string_view text, int port) {
  std::string out(text);
  for (std::size_t at; (at = out.find("@PORT@")) != std::string::npos;) out.replace(at, 6, std::to_string(port));
  return out;
}

// The span views the string's own buffer without copying. The const files map lives for the whole
// test, so the spans stay valid for as long as the shell serves them.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A listening loopback socket that must never see a connection.
struct Outside {
  // The zeroed address leaves sin_port at 0, so the kernel picks a free port and getsockname reads
  // it back. The socket is nonblocking so that accept in connections returns at once when nothing
  // is queued.
  Outside() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Outside() { ::close(fd); }
  // Connections that the kernel completed during the test wait in the listen backlog because
  // nothing accepts them during the run. This loop drains them and stops at the first failing
  // accept, which on the nonblocking socket means the queue is empty.
  int connections() const {
    int count = 0;
    for (int client; (client = ::accept(fd, nullptr, nullptr)) >= 0;) {
      ++count;
      ::close(client);
    }
    return count;
  }
  // fd stays -1 and port stays 0 if socket creation fails, which the test's port check catches.
  int fd = -1;
  int port = 0;
};

// Quitting with 1 makes the run assertion fail instead of hanging. G_SOURCE_REMOVE makes the timer
// fire only once.
gboolean give_up(gpointer data) {
  static_cast<DesktopShell*>(data)->quit(1);
  return G_SOURCE_REMOVE;
}

TEST(WebPolicy, ThePageRunsUnderThePolicyAndTalksOnlyThroughTheBridge) {
  auto shell = DesktopShell::initialize();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  Outside outside;
  // A port still at 0 means bind or getsockname did not succeed.
  ASSERT_GT(outside.port, 0);

  // The page flag is copied into the third field of ServedFile, and only /index.html sets it.
  struct File {
    std::string type;
    std::string body;
    bool page;
  };
  // The transparent std::less<> comparator lets find look up the string_view path without building
  // a std::string.
  const std::map<std::string, File, std::less<>> files = {
      {"/index.html", {"text/html; charset=utf-8", with_port(kPage, outside.port), true}},
      {"/listen.js", {"text/javascript; charset=utf-8", std::string(kListenScript), false}},
      {"/probe.js", {"text/javascript; charset=utf-8", with_port(kProbe, outside.port), false}},
      {"/worker.js", {"text/javascript; charset=utf-8", std::string(kWorker), false}},
  };

  json::Value report;
  std::vector<std::string> commands;
  WebContent content;
  content.scheme = std::string(shell::kAssetScheme);
  content.host = std::string(shell::kAssetHost);
  content.content_security_policy = std::string(shell::kContentSecurityPolicy);
  // A path with no entry gives nullopt, which the page sees as the 404 status the test expects for
  // /missing.js.
  content.assets = [&files](std::string_view path) -> std::optional<ServedFile> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return ServedFile{it->second.type, bytes_of(it->second.body), it->second.page};
  };
  // commands records every command name so that a timeout message can say how far the page got. A
  // command this handler does not match, such as drop, lets its responder be destroyed unanswered.
  content.on_message = [&](std::string_view message, BridgeResponder responder) {
    auto call = json::parse(message).value();
    const std::string cmd = call["cmd"].get<std::string>();
    commands.push_back(cmd);
    if (cmd == "echo") {
      // Answered from another thread, as the command thread does.
      std::thread([responder, args = json::dump_compact(call["args"])] { responder.respond(true, args); }).detach();
    } else if (cmd == "fail") {
      // The page's catch receives exactly this text as the rejection value, and the test compares
      // it unchanged.
      responder.respond(false, "无法读取本地网关状态。");
    } else if (cmd == "report") {
      report = call["args"];
      responder.respond(true, "null");
      (*shell)->quit(0);
    }
    // "drop": the responder goes away unanswered.
  };

  WindowDeclaration declaration{"main", "policy", "/index.html", 640, 700, 480, 560};
  auto window = (*shell)->create_window(declaration, std::move(content), [](Window&, WindowEvent&) {});
  ASSERT_TRUE(window.has_value()) << window.error();
  // The raw shell pointer is safe to pass because the shell outlives run. Thirty seconds bounds
  // the whole page run.
  g_timeout_add_seconds(30, &give_up, shell->get());
  // run returns 0 only through the report branch, and 1 through give_up.
  ASSERT_EQ((*shell)->run(), 0) << "the page never reported; commands seen: " << commands.size();

  // The whole report is attached to every failure that follows.
  SCOPED_TRACE(json::dump_compact(report));
  EXPECT_EQ(report["invoke"], "function");
  // With inline scripts blocked, inlineRan is never set, so "window.inlineRan === true" evaluates
  // to false.
  EXPECT_EQ(report["inlineRan"], false) << "an inline script ran";
  EXPECT_EQ(report["eval"], "refused");
  EXPECT_EQ(report["fetch"], "rejected");
  EXPECT_EQ(report["missing"], 404);
  EXPECT_EQ(report["foreignWorker"], "refused");
  EXPECT_EQ(report["ownWorker"], "worker ran");
  EXPECT_EQ(report["popup"], "blocked");
  // The arguments went through a compact dump on another thread and back to the page, so this
  // checks that non-ASCII text survives the round trip.
  EXPECT_EQ(report["echo"], json::parse(R"({"value":"值"})").value());
  EXPECT_EQ(report["fail"], "无法读取本地网关状态。");
  EXPECT_EQ(report["drop"], std::string(kBridgeDroppedText));
  EXPECT_EQ(report["location"], "app://localhost/index.html") << "navigation left our origin";

  // The entries are joined with newlines so that a single substring search per directive covers
  // all of them.
  std::string violations;
  for (const auto& v : report["violations"]) violations += v.get<std::string>() + "\n";
  for (std::string_view directive : {"script-src", "connect-src", "frame-src"}) {
    EXPECT_NE(violations.find(directive), std::string::npos) << directive << " not reported:\n" << violations;
  }
  // Checked after the run, so any connection the engine opened at any point is still waiting in
  // the backlog and gets counted.
  EXPECT_EQ(outside.connections(), 0) << "something outside the policy was reached";
}

// The tray item keeps its own copy of the icon: what a host reads later does
// not depend on the caller's pixels still being there.
TEST(TrayItem, ExportsItsOwnCopyOfTheIcon) {
  auto shell = DesktopShell::initialize();
  ASSERT_TRUE(shell.has_value()) << shell.error();
  // 32 × 32 pixels × 4 bytes gives 4096 bytes, each pixel being R 0x11, G 0x22, B 0x33, A 0xFF.
  std::vector<unsigned char> rgba(32 * 32 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 0x11;      // R
    rgba[i + 1] = 0x22;  // G
    rgba[i + 2] = 0x33;  // B
    rgba[i + 3] = 0xFF;  // A
  }
  TrayDeclaration tray;
  tray.id = "main-tray";
  tray.tooltip = "tooltip";
  tray.menu = {{"show-window", "show"}};
  tray.icon = Icon{32, 32, rgba};
  ASSERT_TRUE((*shell)->build_tray(std::move(tray)).has_value());
  // Zeroing the caller's buffer after build_tray means the pixels read back later can only come
  // from the item's own copy.
  std::fill(rgba.begin(), rgba.end(), 0);

  GError* error = nullptr;
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(shared, nullptr) << error->message;
  // The call is addressed to the shared connection's unique name, so the item is expected to be
  // exported on that connection.
  const std::string item = g_dbus_connection_get_unique_name(shared);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A second connection: the item answers on this thread's loop, so the call must not block it.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  ASSERT_NE(host, nullptr) << error->message;
  struct Answer {
    GVariant* reply = nullptr;
    bool done = false;
  } answer;
  // Asks the StatusNotifierItem interface for IconPixmap, whose reply is a variant holding an
  // array of (width, height, bytes).
  g_dbus_connection_call(
      host, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Answer*>(data);
        out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        out->done = true;
      },
      &answer);
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  ASSERT_NE(answer.reply, nullptr);
  GVariant* pixmaps = nullptr;
  g_variant_get(answer.reply, "(v)", &pixmaps);
  // One pixmap is expected for the one icon given.
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &pixels);
  gsize size = 0;
  const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(pixels, &size, 1));
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  // 4096 = 32 × 32 × 4, the same byte count as the RGBA input.
  ASSERT_EQ(size, 4096u);
  // ARGB in network byte order.
  EXPECT_EQ(std::vector<unsigned char>(argb, argb + 4), (std::vector<unsigned char>{0xFF, 0x11, 0x22, 0x33}));
  // Offset 4092 is the last pixel, so this checks that the conversion reaches the end of the
  // buffer.
  EXPECT_EQ(std::vector<unsigned char>(argb + 4092, argb + 4096),
            (std::vector<unsigned char>{0xFF, 0x11, 0x22, 0x33}));
  g_variant_unref(pixels);
  g_variant_unref(pixmaps);
  g_variant_unref(answer.reply);
  g_object_unref(host);
  g_object_unref(shared);
}

TEST(MainThreadClipboard, TakesTextFromTheCommandThread) {
  ASSERT_TRUE(DesktopShell::initialize().has_value());
  auto clipboard = make_main_thread_clipboard();
  const std::string bundle = "base_url=http://127.0.0.1:18082/v1\napi_key=tlk-secret\nmodel=tolmak3.8-27b";
  // -1 means the command thread has not finished, 1 that set_text succeeded and 0 that it failed.
  std::atomic<int> written{-1};
  std::thread command_thread([&] { written = clipboard->set_text(bundle) ? 1 : 0; });
  while (written < 0) g_main_context_iteration(nullptr, FALSE);
  command_thread.join();
  ASSERT_EQ(written, 1);
  // The clipboard is read back through GTK in the same process, and the comparison checks the text
  // byte for byte.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), bundle);
  g_free(text);
}

}  // namespace
}  // namespace tolmak::platform::desktop
