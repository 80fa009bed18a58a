// One call of the page as the command bridge delivers it: the text
// {"cmd": <name>, "args": <object>} posted by the page's `invoke`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tolmak::shell {

struct BridgeCall {
  std::string command;
  json::Value args;  // an empty object when the page sent none
};

// Refuses text that is not a JSON object with a string `cmd`.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view message);

}  // namespace tolmak::shell
