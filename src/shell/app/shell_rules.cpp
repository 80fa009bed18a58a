/*
 * Pure mapping rules for the tray and window: the menu contents, which mouse events count, what
 * menu ids mean and how a close is answered.
 */
#include "shell/app/shell_rules.hpp"

namespace tolmak::shell {

using platform::desktop::ButtonState;
using platform::desktop::MouseButton;
using platform::desktop::TrayEvent;
using platform::desktop::TrayEventKind;

std::vector<platform::desktop::TrayMenuItem> tray_menu_items() {
  return {
      {std::string(kShowWindowItemId), std::string(kShowWindowItemText)},
      {std::string(kQuitItemId), std::string(kQuitItemText)},
  };
}

bool tray_event_shows_window(const TrayEvent& event) {
  if (event.button != MouseButton::Left) return false;
  switch (event.kind) {
    // A Click counts only in its Up state, so one press and release shows the window once; right
    // and middle buttons never show it.
    case TrayEventKind::Click: return event.state == ButtonState::Up;
    case TrayEventKind::DoubleClick: return true;
    default: return false;
  }
}

MenuChoice menu_choice(std::string_view item_id) {
  if (item_id == kQuitItemId) return MenuChoice::Quit;
  if (item_id == kShowWindowItemId) return MenuChoice::ShowWindow;
  return MenuChoice::None;
}

CloseResponse close_response(bool tray_host_present) {
  return tray_host_present ? CloseResponse::Hide : CloseResponse::Minimize;
}

}  // namespace tolmak::shell
