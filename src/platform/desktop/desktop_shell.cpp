/*
 * Implements the GTK side of DesktopShell and the process-wide helpers around it. GtkDesktopShell
 * owns every window it creates and the single tray item; run blocks in gtk_main until quit stops
 * it. Work from other threads and from signals reaches the main loop as heap-boxed std::function
 * values handed to GLib sources. Their callbacks run through contain, so exceptions never unwind
 * into GLib.
 */
#include "platform/desktop/desktop_shell.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/desktop/callback_guard.hpp"
#include "platform/desktop/gtk_internal.hpp"
#include "platform/process.hpp"

namespace tolmak::platform::desktop {
namespace {

class GtkDesktopShell final : public DesktopShell {
 public:
  void set_default_icon(const Icon& icon) override {
    GRef<GdkPixbuf> pixbuf(pixbuf_from_icon(icon));
    if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
  }

  std::expected<Window*, std::string> create_window(const WindowDeclaration& declaration, WebContent content,
                                                    WindowEventHandler on_event) override {
    // Labels must be unique, since find_window returns the first match.
    if (find_window(declaration.label) != nullptr) {
      return std::unexpected("a window labelled `" + declaration.label + "` already exists");
    }
    auto window = std::make_unique<WebWindow>(declaration, std::move(content), std::move(on_event));
    // A window that fails to open is destroyed here and never stored.
    if (auto opened = window->open(); !opened) return std::unexpected(opened.error());
    windows_.push_back(std::move(window));
    // The pointer stays valid after later pushes because windows_ holds unique_ptrs: growth moves
    // the pointers, not the windows.
    return windows_.back().get();
  }

  Window* find_window(std::string_view label) override {
    for (auto& window : windows_) {
      if (window->label() == label) return window.get();
    }
    return nullptr;
  }

  std::expected<void, std::string> build_tray(TrayDeclaration declaration) override {
    // One tray item per shell; a second build fails and leaves the first untouched.
    if (tray_) return std::unexpected(std::string("the tray item already exists"));
    auto tray = create_tray_item(std::move(declaration));
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    return {};
  }

  bool tray_host_present() const override { return tray_ && tray_->host_present(); }

  int run() override {
    running_ = true;
    gtk_main();
    running_ = false;
    return exit_code_;
  }

  void quit(int code) override {
    exit_code_ = code;
    // Before run there is no gtk_main to stop, so the process exits at once with `code`;
    // exit_process does not return.
    if (!running_) exit_process(code);
    gtk_main_quit();
  }

 private:
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::unique_ptr<TrayItem> tray_;
  bool running_ = false;
  int exit_code_ = 0;
};

gboolean run_posted(gpointer data) {
  // G_SOURCE_REMOVE runs each posted function once, and GLib then calls delete_posted to free the
  // box.
  contain("posted work", [data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean on_signal(gpointer data) {
  contain("termination signal", [data] { (*static_cast<std::function<void()>*>(data))(); });
  // G_SOURCE_CONTINUE keeps the source, so every later SIGTERM or SIGINT runs the same callback
  // again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::initialize() {
  // The web view talks to nothing but our own scheme and 127.0.0.1; an
  // accessibility bus that is missing only produces warnings.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  return std::unique_ptr<DesktopShell>(new GtkDesktopShell());
}

GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0) return nullptr;
  // A 16 by 16 icon needs 16*16*4 = 1024 bytes; any other length is rejected.
  const auto expected = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());  // a copy
  // The rowstride is width*4 because rows carry no padding; TRUE declares the alpha channel of the
  // RGBA data.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                icon.width * 4);
  // The pixbuf holds its own reference to the bytes, so releasing ours leaves the pixels alive.
  g_bytes_unref(bytes);
  return pixbuf;
}

void post_to_main_thread(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // g_idle_add_full may be called from any thread; the box is owned by the source from here on.
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, boxed, &delete_posted);
}

void on_termination_signals(std::function<void()> on_terminate) {
  // One shared callback, kept for the life of the process (the sources are never removed).
  auto* boxed = new std::function<void()>(std::move(on_terminate));
  g_unix_signal_add(SIGTERM, &on_signal, boxed);
  g_unix_signal_add(SIGINT, &on_signal, boxed);
}

void ignore_sigpipe() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  // Ignoring SIGPIPE is process-wide, and a signal set to be ignored stays ignored across exec in
  // children that do not reset it.
  sigaction(SIGPIPE, &action, nullptr);
}

void fail_fatally(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "%s: %s\n", where, what);
  exit_process(kFatalExitCode);
}

void exit_process(int code) {
  // Children still being run (a probe under way) end with us.
  kill_running_process_groups();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, which is why the standard streams are
  // flushed by hand first.
  _exit(code);
}

}  // namespace tolmak::platform::desktop
