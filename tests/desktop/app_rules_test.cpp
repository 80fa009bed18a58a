/*
 * Checks the tray, window and bridge-call rules the shell applies. The tray must show the window
 * only for a left release or a left double-click, map exact menu ids to choices, and list its two
 * items in order. Closing the window hides it when a tray host can bring it back.
 * parse_bridge_call must accept a JSON object with a string cmd and refuse anything else.
 */
#include <gtest/gtest.h>

#include "shell/app/bridge_call.hpp"
#include "shell/app/shell_rules.hpp"

namespace tolmak::shell {
namespace {

using platform::desktop::ButtonState;
using platform::desktop::MouseButton;
using platform::desktop::TrayEvent;
using platform::desktop::TrayEventKind;

TEST(TrayRules, OnlyALeftReleaseOrALeftDoubleClickShowsTheWindow) {
  struct Case {
    TrayEvent event;
    bool shows;
  };
  // A left click shows only on release (Up). A left double-click shows in either button state.
  // Right, middle and other buttons never show it, and enter, move and leave never show it.
  const Case cases[] = {
      {{TrayEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{TrayEventKind::Click, MouseButton::Left, ButtonState::Down}, false},
      {{TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Down}, true},
      {{TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, true},
      {{TrayEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{TrayEventKind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {{TrayEventKind::DoubleClick, MouseButton::Right, ButtonState::Down}, false},
      {{TrayEventKind::Click, MouseButton::Other, ButtonState::Up}, false},
      {{TrayEventKind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{TrayEventKind::Move, MouseButton::Left, ButtonState::Up}, false},
      {{TrayEventKind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  // The index loop lets a failure report which case failed, because the event struct is not
  // streamed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(tray_event_shows_window(cases[i].event), cases[i].shows) << "case " << i;
  }
}

TEST(TrayRules, MenuIdsAreComparedExactly) {
  struct Case {
    std::string_view id;
    MenuChoice choice;
  };
  // Ids are compared byte for byte, so case changes, a trailing space, a prefix or an empty id
  // give None.
  const Case cases[] = {
      {"quit-application", MenuChoice::Quit}, {"show-window", MenuChoice::ShowWindow},
      {"Show-Window", MenuChoice::None},      {"show-window ", MenuChoice::None},
      {"quit", MenuChoice::None},             {"", MenuChoice::None},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_choice(c.id), c.choice) << c.id;
}

TEST(TrayRules, MenuHoldsShowThenQuit) {
  const auto items = tray_menu_items();
  // The order is part of the rule: show first, quit second.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "show-window");
  EXPECT_EQ(items[0].text, "显示窗口");
  EXPECT_EQ(items[1].id, "quit-application");
  EXPECT_EQ(items[1].text, "退出");
  // Product name, blank, U+00B7 MIDDLE DOT (C2 B7), blank, runtime address.
  EXPECT_EQ(kTrayTooltip, "\xE6\x9C\x94\xE7\xA6\xBE\xE6\x9C\xAC\xE5\x9C\xB0\xE6\xA8\xA1\xE5\x9E\x8B\xE4\xB8\xAD\xE5\x8F\xB0"
                          " \xC2\xB7 127.0.0.1:18081");
}

TEST(WindowRules, CloseHidesOnlyWhileATrayHostCanBringTheWindowBack) {
  EXPECT_EQ(close_response(true), CloseResponse::Hide);
  // Without a tray host, a hidden window could not be brought back, so close only minimizes.
  EXPECT_EQ(close_response(false), CloseResponse::Minimize);
}

TEST(BridgeCall, ReadsTheCommandAndItsArguments) {
  auto call = parse_bridge_call(R"({"cmd":"set_local_api_key_enabled","args":{"id":"k1","enabled":true}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "set_local_api_key_enabled");
  // args is kept as a JSON value equal to the parsed object, including its boolean.
  EXPECT_EQ(call->args, json::parse(R"({"id":"k1","enabled":true})").value());

  // A missing args key and an explicit null both become an empty object.
  for (std::string_view text : {R"({"cmd":"setup_status"})", R"({"cmd":"setup_status","args":null})"}) {
    auto bare = parse_bridge_call(text);
    ASSERT_TRUE(bare.has_value()) << text;
    EXPECT_TRUE(bare->args.is_object() && bare->args.empty()) << text;
  }
  // Arguments that are not an object go through; the dispatcher names the missing key.
  auto odd = parse_bridge_call(R"({"cmd":"remove_local_connection","args":[1]})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->args.is_array());
}

TEST(BridgeCall, RefusesMessagesWithoutACommandName) {
  // Refused inputs are empty text, non-object roots, a missing, numeric or null cmd, text after
  // the object, and a leading UTF-8 byte order mark.
  for (std::string_view text : {"", "null", "[]", R"("setup_status")", R"({"args":{}})", R"({"cmd":7})",
                                R"({"cmd":null})", R"({"cmd":"a"} trailing)", "\xEF\xBB\xBF{\"cmd\":\"a\"}"}) {
    EXPECT_FALSE(parse_bridge_call(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tolmak::shell
