/*
 * Connects the tray and window events to the shell. Setup builds the tray from the default icon
 * and menu, then starts the runtime and gateway watchdogs. The handlers route tray clicks, menu
 * ids and close requests through the pure rules in shell_rules to show, hide, minimise or quit.
 * The lambdas capture the Application by reference, so it must live as long as the shell.
 */
#include "shell/app/main_window.hpp"

#include "gateway/gateway_watchdog.hpp"
#include "shell/app/shell_rules.hpp"
#include "supervision/runtime_watchdog.hpp"

namespace tolmak::shell {

namespace desktop = platform::desktop;

std::expected<void, std::string> setup_tray_and_watchdogs(Application& app, WatchdogHandles handles) {
  desktop::TrayDeclaration tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu = tray_menu_items();
  const DefaultIcon& icon = app.context.default_icon;
  // Checked before the tray is built, so a missing icon stops setup before anything is registered
  // or started.
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.empty()) {
    return std::unexpected(std::string("asset not found: application icon"));
  }
  tray.icon = desktop::Icon{icon.width, icon.height, icon.rgba};
  tray.on_icon_event = [&app](const desktop::TrayEvent& event) { on_tray_icon_event(app, event); };
  tray.on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  if (auto built = app.shell.build_tray(std::move(tray)); !built) return std::unexpected(built.error());

  supervision::spawn_runtime_watchdog(handles.supervisor, std::move(handles.runtime));
  gateway::spawn_gateway_watchdog(handles.gateway);
  return {};
}

void on_window_event(Application& app, desktop::Window& window, desktop::WindowEvent& event) {
  if (event.kind() != desktop::WindowEventKind::CloseRequested) return;
  // Every close request is vetoed, so the window is never destroyed here; it only hides or
  // minimises.
  event.prevent_close();
  switch (close_response(app.shell.tray_host_present())) {
    case CloseResponse::Hide: window.hide(); break;
    case CloseResponse::Minimize: window.minimize(); break;
  }
}

void on_tray_icon_event(Application& app, const desktop::TrayEvent& event) {
  if (tray_event_shows_window(event)) show_main_window(app);
}

void on_tray_menu_event(Application& app, std::string_view item_id) {
  switch (menu_choice(item_id)) {
    case MenuChoice::Quit: app.shell.quit(0); break;
    case MenuChoice::ShowWindow: show_main_window(app); break;
    case MenuChoice::None: break;
  }
}

void show_main_window(Application& app) {
  desktop::Window* window = app.shell.find_window(kMainWindowLabel);
  // A missing main window is a silent no-op.
  if (window == nullptr) return;
  window->show();
  window->unminimize();
  window->focus();
}

}  // namespace tolmak::shell
