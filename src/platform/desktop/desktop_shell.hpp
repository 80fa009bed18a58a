// The desktop window layer: a GTK 3 window holding one WebKitGTK view that is
// served from an in-memory asset table under our own URI scheme, the page's
// command bridge, the tray item, and the main loop. No GTK type crosses this
// header. One DesktopShell per process, created and used on the main thread
// (the thread that called DesktopShell::initialize) and kept until the
// process exits; only post_to_main_thread and BridgeResponder::respond may be
// called from other threads.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolmak::platform::desktop {

// RGBA, 8 bits per channel, rows without padding. The pixels are copied when used.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

// What the page's own origin serves for one request path. The bytes are
// static (valid for the life of the process).
struct ServedFile {
  std::string_view content_type;
  std::span<const unsigned char> bytes;
  bool page = false;  // pages carry the content security policy
};
using AssetLookup = std::function<std::optional<ServedFile>(std::string_view path)>;

// One pending call of the page. Copies share the call; the first respond()
// answers it, later ones are ignored. respond() may be called from any
// thread (the answer is handed to the main thread). A call dropped without
// an answer is rejected with a fixed text so the page's promise settles.
class BridgeResponder {
 public:
  struct Pending;
  explicit BridgeResponder(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
  // ok: `payload` is the result as JSON text; otherwise the plain error text.
  void respond(bool ok, std::string payload) const;

 private:
  std::shared_ptr<Pending> pending_;
};
// Receives the page's message text (JSON: {"cmd": ..., "args": ...}).
using BridgeHandler = std::function<void(std::string_view message, BridgeResponder responder)>;

struct WindowDeclaration {
  std::string label;
  std::string title;
  std::string start_path;  // e.g. "/index.html", on our own origin
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool page_console_to_stdout = false;  // the page's console messages, for diagnosis
};

struct WebContent {
  std::string scheme;  // e.g. "app"; the origin is scheme://host
  std::string host;    // e.g. "localhost"
  std::string content_security_policy;
  AssetLookup assets;
  BridgeHandler on_message;
};

enum class WindowEventKind { CloseRequested };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

// A window created by the shell; owned by the shell, valid until it exits.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void focus() = 0;
  // Evaluates `script` in the page; `done` gets the result as text (nullopt
  // when it failed or the page is gone), later, on the main thread.
  using ScriptDone = std::function<void(std::optional<std::string> result)>;
  virtual void run_script(const std::string& script, ScriptDone done) = 0;
};
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

enum class MouseButton { Left, Middle, Right, Other };
enum class ButtonState { Down, Up };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;  // Click and DoubleClick only
  ButtonState state = ButtonState::Up;     // Click only
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayDeclaration {
  std::string id;       // the StatusNotifierItem Id
  std::string tooltip;
  std::vector<TrayMenuItem> menu;  // in display order
  Icon icon;
  std::function<void(const TrayEvent&)> on_icon_event;
  std::function<void(std::string_view item_id)> on_menu_event;
};

class DesktopShell {
 public:
  // Opens the display; an error text when there is none.
  static std::expected<std::unique_ptr<DesktopShell>, std::string> initialize();
  virtual ~DesktopShell() = default;

  virtual void set_default_icon(const Icon& icon) = 0;

  // Creates and shows the window with its web view at `content`'s start page.
  virtual std::expected<Window*, std::string> create_window(const WindowDeclaration& declaration,
                                                            WebContent content, WindowEventHandler on_event) = 0;
  virtual Window* find_window(std::string_view label) = 0;

  // The tray item: a StatusNotifierItem with a com.canonical.dbusmenu menu on
  // the session bus, or a GtkStatusIcon where only an X11 tray exists. A
  // missing host is not an error (see tray_host_present).
  virtual std::expected<void, std::string> build_tray(TrayDeclaration declaration) = 0;
  // True while something shows the tray item (a StatusNotifierWatcher with a
  // host took it, or the X11 tray embedded the status icon).
  virtual bool tray_host_present() const = 0;

  // Runs the main loop until quit(); returns the code given to quit().
  virtual int run() = 0;
  // Ends the loop with `code`; before the loop runs, exits the process at once.
  virtual void quit(int code) = 0;
};

// Runs `work` on the main thread's loop; callable from any thread.
void post_to_main_thread(std::function<void()> work);

// SIGTERM and SIGINT run `on_terminate` on the main loop (main thread only).
void on_termination_signals(std::function<void()> on_terminate);

// A write to a closed socket or pipe becomes EPIPE instead of killing the process.
void ignore_sigpipe();

// Kills the groups of children still being run, flushes the standard streams
// and leaves without running static destructors (detached threads may still
// be using process-wide objects).
[[noreturn]] void exit_process(int code);

}  // namespace tolmak::platform::desktop
