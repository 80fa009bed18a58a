// Test helper for the end-to-end run under Xvfb (no window manager there):
//   x11-window-tool find <title>        prints "<state> <width> <height> <min-width> <min-height>"
//                                       (state: viewable, unmapped or unviewable); exit 1 when absent
//   x11-window-tool close <title>       sends WM_DELETE_WINDOW, as a window manager's close button does
//   x11-window-tool screenshot <file>   writes the whole screen as PNG
//   x11-window-tool resize <title> <width> <height>
//                                       asks for a new size, as a user dragging the border does
//   x11-window-tool clipboard           prints the CLIPBOARD selection's text exactly; exit 1 when none
//   x11-window-tool tray-owner          exit 0 when an X11 system tray owns its selection, else 1
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Reads _NET_WM_NAME as UTF8_STRING, up to 1024 32-bit units. A window without the property, or
// with it in another type, gives an empty title. With 8-bit data, count is the number of bytes.
std::string window_title(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// Only direct children of the root are searched. That is enough with no window manager, because
// nothing reparents client windows into frames. The first matching title wins, and a failed
// XQueryTree gives nullopt.
std::optional<Window> find_window(Display* display, const std::string& title) {
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (window_title(display, children[i]) == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

int find(Display* display, const std::string& title) {
  auto window = find_window(display, title);
  if (!window) return 1;
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, *window, &attributes);
  // map_state has three values, and anything that is neither IsViewable nor IsUnmapped is reported
  // as unviewable.
  const char* state = attributes.map_state == IsViewable ? "viewable"
                      : attributes.map_state == IsUnmapped ? "unmapped"
                                                           : "unviewable";
  XSizeHints hints{};
  long supplied = 0;
  int min_width = 0;
  int min_height = 0;
  // XGetWMNormalHints returns nonzero on success. If no minimum size is set, 0 0 is printed.
  if (XGetWMNormalHints(display, *window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0) {
    min_width = hints.min_width;
    min_height = hints.min_height;
  }
  std::printf("%s %d %d %d %d\n", state, attributes.width, attributes.height, min_width, min_height);
  return 0;
}

// This is the ClientMessage a window manager sends: WM_PROTOCOLS with WM_DELETE_WINDOW in the
// first slot and the timestamp in the second. With an empty event mask it goes to the window's
// owning client.
int close_window(Display* display, const std::string& title) {
  auto window = find_window(display, title);
  if (!window) return 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, *window, False, NoEventMask, &event);
  // XSync makes sure the request has been sent before main closes the display.
  XSync(display, False);
  return 0;
}

// GDK opens its own display connection, which is why main handles this command before opening
// Xlib. Display or save failure gives exit status 2.
int screenshot(const char* file) {
  if (!gdk_init_check(nullptr, nullptr)) return 2;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (pixbuf == nullptr) return 2;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? 0 : 2;
}

int resize_window(Display* display, const std::string& title, const char* width, const char* height) {
  auto window = find_window(display, title);
  if (!window) return 1;
  // atoi yields 0 for text that is not a number.
  XResizeWindow(display, *window, static_cast<unsigned>(std::atoi(width)), static_cast<unsigned>(std::atoi(height)));
  XSync(display, False);
  return 0;
}

// gtk_clipboard_wait_for_text runs a nested loop until the selection owner answers or there is
// none. The text is written without a trailing newline so the output matches it exactly.
int print_clipboard() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return 1;
  std::fwrite(text, 1, std::strlen(text), stdout);
  g_free(text);
  return 0;
}

// The selection name carries the screen number, for example _NET_SYSTEM_TRAY_S0 on screen 0.
int tray_owner(Display* display) {
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // clipboard and tray-owner take no operand, resize takes three and the rest take one. A wrong
  // count gives 64.
  const int wanted = command == "clipboard" || command == "tray-owner" ? 2 : command == "resize" ? 5 : 3;
  if (argc != wanted) {
    std::fprintf(stderr, "usage: %s find|close <title> | screenshot <file> | resize <title> <w> <h> | clipboard | tray-owner\n",
                 argv[0]);
    return 64;
  }
  if (command == "screenshot") return screenshot(argv[2]);
  if (command == "clipboard") return print_clipboard();
  Display* display = XOpenDisplay(nullptr);
  // A command that is counted as valid but is not recognised still opens the display and leaves rc
  // at 64.
  if (display == nullptr) return 2;
  int rc = 64;
  if (command == "find") rc = find(display, argv[2]);
  if (command == "close") rc = close_window(display, argv[2]);
  if (command == "resize") rc = resize_window(display, argv[2], argv[3], argv[4]);
  if (command == "tray-owner") rc = tray_owner(display);
  XCloseDisplay(display);
  return rc;
}
