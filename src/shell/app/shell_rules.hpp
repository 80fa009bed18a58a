// The window's and the tray's fixed texts and ids, and the pure rules the
// handlers follow: which tray events show the window, what a menu id means,
// and what a close request does.
#pragma once

#include <string_view>
#include <vector>

#include "platform/desktop/desktop_shell.hpp"

namespace tolmak::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "朔禾本地模型中台 · 127.0.0.1:18081";
inline constexpr std::string_view kShowWindowItemId = "show-window";
inline constexpr std::string_view kShowWindowItemText = "显示窗口";
inline constexpr std::string_view kQuitItemId = "quit-application";
inline constexpr std::string_view kQuitItemText = "退出";

// The two menu items, "显示窗口" first.
std::vector<platform::desktop::TrayMenuItem> tray_menu_items();

// A left click on release, or a left double click.
bool tray_event_shows_window(const platform::desktop::TrayEvent& event);

enum class MenuChoice { ShowWindow, Quit, None };
// Exact comparison of the item id.
MenuChoice menu_choice(std::string_view item_id);

enum class CloseResponse { Hide, Minimize };
// A close request hides the window while a tray item can bring it back;
// with no tray host at all it minimises instead.
CloseResponse close_response(bool tray_host_present);

}  // namespace tolmak::shell
