// The window and tray handlers and the setup callback that builds the tray
// and starts the watchdogs. All run on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/gateway_state.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "shell/app/application_context.hpp"
#include "supervision/runtime_watchdog.hpp"
#include "supervision/supervision_phase.hpp"

namespace tolmak::shell {

// What the handlers reach: the shell and the compiled-in context. Both
// outlive every handler (they live until the process exits).
struct Application {
  platform::desktop::DesktopShell& shell;
  const ApplicationContext& context;
};

// The extra handles the setup callback hands to the watchdog starters.
struct WatchdogHandles {
  std::shared_ptr<supervision::LocalRuntimeSupervisor> supervisor;
  supervision::RuntimeWatchdogSeams runtime;  // the machine probe and the product's plan
  std::shared_ptr<gateway::GatewayRuntimeState> gateway;
};

// Builds the tray item, then starts both watchdogs. An error (no default
// icon, the tray cannot be exported) leaves the watchdogs unstarted.
std::expected<void, std::string> setup_tray_and_watchdogs(Application& app, WatchdogHandles handles);

// A close request is refused; the window hides (minimises without a tray host).
void on_window_event(Application& app, platform::desktop::Window& window, platform::desktop::WindowEvent& event);

void on_tray_icon_event(Application& app, const platform::desktop::TrayEvent& event);
void on_tray_menu_event(Application& app, std::string_view item_id);

// Shows, restores and focuses the window labelled `main`; never fails.
void show_main_window(Application& app);

}  // namespace tolmak::shell
