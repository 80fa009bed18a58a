/*
 * Parses the page's posted text into a BridgeCall; both kinds of failure give the same error text.
 */
#include "shell/app/bridge_call.hpp"

namespace tolmak::shell {

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view message) {
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("invalid command bridge message"));
  const json::Value* cmd = json::find(*parsed, "cmd");
  const auto name = cmd == nullptr ? std::nullopt : json::string_of(*cmd);
  if (!name) return std::unexpected(std::string("invalid command bridge message"));
  BridgeCall call;
  call.command = std::string(*name);
  const json::Value* args = json::find(*parsed, "args");
  // Missing or null args become an empty object; any other value, even an array, is kept as sent.
  call.args = args == nullptr || args->is_null() ? json::Value::object() : *args;
  return call;
}

}  // namespace tolmak::shell
