// The tray item. On the session bus it is a StatusNotifierItem of our own
// (GDBus) whose menu is exported over com.canonical.dbusmenu
// (libdbusmenu-glib); it registers with the StatusNotifierWatcher whenever
// one is present. Where no watcher exists but an X11 system tray does, a
// GtkStatusIcon takes its place. With neither, the item waits on the bus
// for a watcher and reports no host.
#include <gdk/gdkx.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>

#include "platform/desktop/callback_guard.hpp"
#include "platform/desktop/gtk_internal.hpp"

namespace tolmak::platform::desktop {
namespace {

// Object path the item is exported under; the watcher reaches it through the bus name claimed in
// export_item, and the Menu property points hosts at kMenuPath for the menu.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Key under which each menu entry, dbusmenu or GTK, keeps a g_strdup'd copy of its TrayMenuItem
// id, freed together with the entry; both activation callbacks read it back to report which item
// was chosen.
constexpr const char* kItemIdKey = "tolmak-item-id";

// Introspection data parsed in export_item; only its first interface is registered, so hosts can
// read exactly the properties declared here, and each one needs a matching branch in property() or
// the read fails with UnknownProperty.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// An X11 system tray owns the selection _NET_SYSTEM_TRAY_S<n> for screen n, so on the default
// screen 0 the name checked is _NET_SYSTEM_TRAY_S0. Returns false with no display or a non-X11
// display, which makes the GtkStatusIcon fallback X11-only.
bool x11_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
  return XGetSelectionOwner(xdisplay, atom) != None;
}

// Every GDBus, GTK and dbusmenu callback receives `this` as user data, so a Tray must stay at one
// address: copying is deleted and create_tray_item keeps it behind a unique_ptr.
class Tray final : public TrayItem {
 public:
  explicit Tray(TrayDeclaration declaration) : declaration_(std::move(declaration)) {}

  // Each id is 0 when its step was never reached, e.g. with no session bus, so only the
  // registrations actually made are removed; the GRef fields then release the menu server,
  // connection and pixbuf.
  ~Tray() override {
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (own_id_ != 0) g_bus_unown_name(own_id_);
    if (host_signal_id_ != 0 && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signal_id_);
    if (object_id_ != 0 && bus_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Watcher presence is sampled before exporting and decides the fallback. With no session bus,
  // bus_ is empty, nothing is exported and only the X11 icon can appear. The bus name is acquired
  // later on the main loop, so status_icon_ is already settled when register_with_watcher first
  // runs and blocks a second registration.
  std::expected<void, std::string> build() {
    pixbuf_ = GRef<GdkPixbuf>(pixbuf_from_icon(declaration_.icon));
    if (!pixbuf_) return std::unexpected(std::string("the tray icon image is invalid"));

    bus_ = GRef<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    const bool watcher_now = bus_ && name_has_owner(kWatcherName);
    if (bus_) {
      if (auto exported = export_item(); !exported) return exported;
    }
    if (!watcher_now && x11_tray_present()) build_status_icon();
    return {};
  }

  // For the X11 icon, presence means the tray embedded it. Otherwise both flags must hold: a
  // watcher accepted the item but reporting no host leaves this false until
  // StatusNotifierHostRegistered arrives.
  bool host_present() const override {
    if (status_icon_ != nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      return gtk_status_icon_is_embedded(status_icon_) != FALSE;
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return registered_ && host_registered_;
  }

 private:
  // --- StatusNotifierItem -------------------------------------------------

  bool name_has_owner(const char* name) {
    // Synchronous query to the bus daemon with a 2000 ms timeout; a failed or timed-out call
    // counts as not owned.
    GVariant* reply = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // Registers the item object, exports the menu, claims the bus name, subscribes to host
  // registrations and watches the watcher's name. Only XML parsing and object registration can
  // fail here; registering with the watcher happens later, once on_name_acquired and
  // on_watcher_appeared have both run.
  std::expected<void, std::string> export_item() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      return std::unexpected("tray item description: " + text);
    }
    // Routes method calls and property reads to the static trampolines with `this` as user data;
    // set_property is null because every property is read-only.
    static const GDBusInterfaceVTable vtable = {&Tray::on_method_call, &Tray::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, node->interfaces[0], &vtable, this, nullptr,
                                                   &error);
    g_dbus_node_info_unref(node);
    if (object_id_ == 0) {
      std::string text = error->message;
      g_error_free(error);
      return std::unexpected("cannot export the tray item: " + text);
    }
    export_menu();
    // The process id keeps two running copies from asking for the same name; pid 4242 yields
    // org.kde.StatusNotifierItem-4242-1.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    own_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &Tray::on_name_acquired, nullptr, this, nullptr);
    host_signal_id_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kWatcherName, kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Tray::on_host_registered, this, nullptr);
    // GDBus reports an already present watcher through on_watcher_appeared too, and again after
    // each restart of the watcher, so registration is retried whenever a watcher appears.
    watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Tray::on_watcher_appeared, &Tray::on_watcher_vanished, this, nullptr);
    return {};
  }

  // Builds a flat tree: one root whose children are the declaration's items in order, all enabled
  // and visible; an empty menu list gives a root with no children. Each child is unref'd after
  // appending because the parent keeps its own reference, and the root likewise after set_root.
  void export_menu() {
    menu_server_ = GRef<DbusmenuServer>(dbusmenu_server_new(kMenuPath));
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const TrayMenuItem& item : declaration_.menu) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Tray::on_dbusmenu_activated), this);
      dbusmenu_menuitem_child_append(root, entry);
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(menu_server_.get(), root);
    g_object_unref(root);
  }

  // Moves the fourth byte of each 4-byte group to the front: pixel bytes 10,20,30,255 (R,G,B,A)
  // become 255,10,20,30. The result is a one-entry array of (width, height, bytes), rebuilt on
  // every IconPixmap read.
  GVariant* pixmaps() const {
    // a(iiay): ARGB32 in network byte order, from our own copy of the pixels
    // (the declaration's icon only borrows the caller's).
    const int width = gdk_pixbuf_get_width(pixbuf_.get());
    const int height = gdk_pixbuf_get_height(pixbuf_.get());
    const std::span<const unsigned char> rgba(gdk_pixbuf_read_pixels(pixbuf_.get()),
                                              gdk_pixbuf_get_byte_length(pixbuf_.get()));
    std::string argb(rgba.size(), '\0');
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = static_cast<char>(rgba[i + 3]);
      argb[i + 1] = static_cast<char>(rgba[i]);
      argb[i + 2] = static_cast<char>(rgba[i + 1]);
      argb[i + 3] = static_cast<char>(rgba[i + 2]);
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add_value(
        &builder, g_variant_new("(ii@ay)", width, height,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
    return g_variant_builder_end(&builder);
  }

  // An empty a(iiay), used for the pixmap properties that have no image and for the tooltip's icon
  // slot.
  static GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  // GDBus trampoline; the lookup runs inside contain, labeled as a tray property read.
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                   GError** error, gpointer data) {
    return contain("tray property", [&] { return static_cast<Tray*>(data)->property(property, error); });
  }

  // Most properties are constants; only Id, IconPixmap and ToolTip come from the declaration or
  // the pixbuf. The ToolTip struct is (icon name, icon pixmaps, title, text), with the
  // declaration's tooltip as its title. ItemIsMenu false tells hosts to send Activate on a primary
  // click. An unlisted name sets UnknownProperty and returns null, which GDBus turns into the
  // error reply.
  GVariant* property(const char* property, GError** error) {
    Tray* self = this;
    const std::string name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->declaration_.id.c_str());
    if (name == "Title") return g_variant_new_string("");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "IconPixmap") return self->pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->declaration_.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // The empty reply goes out first, for every method including Scroll, so the host is answered
  // before the program's handler runs. Scroll and unknown methods raise no event.
  static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const std::string_view name(method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host reports finished clicks: Activate is the primary button's,
    // SecondaryActivate the middle one's; ContextMenu asks for the menu the
    // host already shows from our Menu property.
    if (name == "Activate") {
      self->icon_event({TrayEventKind::Click, MouseButton::Left, ButtonState::Up});
    } else if (name == "SecondaryActivate") {
      self->icon_event({TrayEventKind::Click, MouseButton::Middle, ButtonState::Up});
    } else if (name == "ContextMenu") {
      self->icon_event({TrayEventKind::Click, MouseButton::Right, ButtonState::Up});
    }
  }

  // Half of the registration condition; the other half is on_watcher_appeared.
  static void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->name_acquired_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  // Dropping both flags turns host_present false; a new watcher must accept a fresh registration,
  // which its appearance starts.
  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->watcher_present_ = false;
    self->registered_ = false;
    self->host_registered_ = false;
  }

  // Any host registration announced by the watcher counts, even one arriving before our own
  // registration; host_present still requires registered_ as well.
  static void on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                 gpointer data) {
    static_cast<Tray*>(data)->host_registered_ = true;
  }

  // Called from both on_name_acquired and on_watcher_appeared, since either can come first; the
  // asynchronous call uses a 5000 ms timeout and ends in on_registered.
  void register_with_watcher() {
    // The status icon already shows the item; registering too would show it twice.
    if (!name_acquired_ || !watcher_present_ || status_icon_ != nullptr) return;
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           &Tray::on_registered, this);
  }

  // A refused or failed registration leaves registered_ false, and it is retried only when the
  // watcher appears again. On success the watcher's IsStatusNotifierHostRegistered property is
  // read to learn whether anything actually displays items.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) return;
    g_variant_unref(reply);
    self->registered_ = true;
    g_dbus_connection_call(self->bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &Tray::on_host_state, self);
  }

  // A boolean true sets host_registered_; false or any other type leaves it unchanged, to be set
  // later by the StatusNotifierHostRegistered signal.
  static void on_host_state(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) {
      // A watcher that cannot say is taken at its word that it shows items.
      self->host_registered_ = true;
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value)) {
      self->host_registered_ = true;
    }
    g_variant_unref(value);
    g_variant_unref(reply);
  }

  // Entries without a stored id are ignored; every entry built by export_menu carries one.
  static void on_dbusmenu_activated(DbusmenuMenuitem* entry, guint, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
    if (id != nullptr) self->menu_event(id);
  }

  // --- X11 status icon ----------------------------------------------------

  void build_status_icon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf_.get());
    gtk_status_icon_set_tooltip_text(status_icon_, declaration_.tooltip.c_str());
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&Tray::on_status_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&Tray::on_status_button), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&Tray::on_status_popup), this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS

    menu_ = gtk_menu_new();
    // Sinks the floating reference so the menu, never placed in a window, stays alive until the
    // destructor destroys it.
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& item : declaration_.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&Tray::on_gtk_menu_activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
    gtk_widget_show_all(menu_);
  }

  // X button numbers: 1 left, 2 middle, 3 right; anything else, e.g. 8, becomes Other.
  static MouseButton button_of(guint button) {
    switch (button) {
      case 1: return MouseButton::Left;
      case 2: return MouseButton::Middle;
      case 3: return MouseButton::Right;
      default: return MouseButton::Other;
    }
  }

  // GTK reports a double click as press, release, press, 2-button press, release, so the handler
  // emits Click Down, Click Up, Click Down, DoubleClick Down, Click Up. A triple-press event emits
  // nothing.
  static gboolean on_status_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const MouseButton button = button_of(event->button);
    if (event->type == GDK_2BUTTON_PRESS) {
      self->icon_event({TrayEventKind::DoubleClick, button, ButtonState::Down});
    } else if (event->type == GDK_BUTTON_PRESS) {
      self->icon_event({TrayEventKind::Click, button, ButtonState::Down});
    } else if (event->type == GDK_BUTTON_RELEASE) {
      self->icon_event({TrayEventKind::Click, button, ButtonState::Up});
    }
    return FALSE;  // the right button still opens the menu (popup-menu)
  }

  // The button and time GTK passes are unused; the menu opens at the pointer with no triggering
  // event.
  static void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
  }

  static void on_gtk_menu_activated(GtkMenuItem* entry, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kItemIdKey));
    if (id != nullptr) self->menu_event(id);
  }

  // Every tray and menu callback reaches the program's handlers through these two.
  void icon_event(const TrayEvent& event) {
    // Both handlers are optional; an empty std::function means the event is dropped rather than
    // called.
    contain("tray icon event", [&] {
      if (declaration_.on_icon_event) declaration_.on_icon_event(event);
    });
  }
  void menu_event(std::string_view id) {
    contain("tray menu event", [&] {
      if (declaration_.on_menu_event) declaration_.on_menu_event(id);
    });
  }

  TrayDeclaration declaration_;
  // Owned copy of the icon image; empty only when build failed.
  GRef<GdkPixbuf> pixbuf_;
  GRef<GDBusConnection> bus_;
  GRef<DbusmenuServer> menu_server_;
  std::string bus_name_;
  // Bus registration ids; 0 means not made, which the destructor relies on.
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  // Registration state: name_acquired_ and watcher_present_ gate the RegisterStatusNotifierItem
  // call, registered_ and host_registered_ feed host_present.
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool host_registered_ = false;
  GtkStatusIcon* status_icon_ = nullptr;  // never freed: the icon stays until the process ends
  // Only set on the X11 status icon path; null otherwise.
  GtkWidget* menu_ = nullptr;
};

}  // namespace

// When build fails, the Tray is destroyed here and its destructor removes whatever export_item had
// already registered; only the error text leaves.
std::expected<std::unique_ptr<TrayItem>, std::string> create_tray_item(TrayDeclaration declaration) {
  auto tray = std::make_unique<Tray>(std::move(declaration));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return std::unique_ptr<TrayItem>(std::move(tray));
}

}  // namespace tolmak::platform::desktop
