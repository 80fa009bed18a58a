// tolmak-invoke: drives the real command dispatcher from standard input, for
// this project's integration tests. It sets things up as start-up does (the
// probe included), then reads lines:
//   <command> <json-object-or-empty>   -> "ok <compact JSON>" or "err <error text>"
//   sleep <ms>                         -> waits
//   watchdog gateway                   -> starts the gateway watchdog thread
// Every clipboard write prints "clipboard <the text as one JSON string>"
// before the command's own line, so a test can take a key from its bundle.
// TOLMAK_TEST_SUPERVISION and TOLMAK_TEST_PROVISIONING name JSON files that
// replace supervision settings and provisioning values (see
// supervision_seam.hpp, provisioning_seam.hpp); a bad file ends the program
// with status 2 before any command. Like the product, it raises its soft
// descriptor limit at start. Not part of the product.
#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "gateway/gateway_watchdog.hpp"
#include "platform/clipboard.hpp"
#include "platform/descriptor_limit.hpp"
#include "shell/command_context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/runtime_seams.hpp"
#include "supervision/runtime_watchdog.hpp"
#include "provisioning_seam.hpp"
#include "supervision_seam.hpp"

namespace {

// Records clipboard writes as lines of standard output.
class PrintingClipboard final : public tolmak::platform::Clipboard {
 public:
  bool set_text(std::string_view text) override {
    std::cout << "clipboard " << tolmak::json::dump_compact(tolmak::json::Value(std::string(text))) << '\n' << std::flush;
    return true;
  }
};

}  // namespace

int main() {
  using namespace tolmak;
  // As the product does, before any thread starts (a failure keeps the limit there is).
  (void)platform::raise_open_descriptor_limit();
  std::ios::sync_with_stdio(false);
  auto supervision_seam = tools::read_supervision_seam();
  if (!supervision_seam) {
    std::cerr << "tolmak-invoke: TOLMAK_TEST_SUPERVISION: " << supervision_seam.error() << '\n';
    return 2;
  }
  auto provisioning_config = tools::read_provisioning_seam();
  if (!provisioning_config) {
    std::cerr << "tolmak-invoke: TOLMAK_TEST_PROVISIONING: " << provisioning_config.error() << '\n';
    return 2;
  }
  shell::CommandContext context = shell::create_command_context(
      std::make_shared<PrintingClipboard>(), supervision_seam->settings,
      std::make_shared<const provisioning::ProvisioningConfig>(std::move(*provisioning_config)));
  if (supervision_seam->start_watchdog) {
    supervision::spawn_runtime_watchdog(
        context.states.supervisor, shell::runtime_watchdog_seams(context.provisioning, supervision_seam->settings));
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "sleep") {
      // A malformed count is reported, never thrown out of main.
      long long ms = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
      if (!rest.empty() && (ec != std::errc{} || end != rest.data() + rest.size() || ms < 0)) {
        std::cout << "err tolmak-invoke: sleep needs a number of milliseconds\n" << std::flush;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      continue;
    }
    if (line == "watchdog gateway") {
      gateway::spawn_gateway_watchdog(context.states.gateway);
      continue;
    }
    json::Value args = json::Value::object();
    if (!rest.empty()) {
      auto parsed = json::parse(rest);
      if (!parsed) {
        std::cout << "err tolmak-invoke: arguments are not JSON\n" << std::flush;
        continue;
      }
      args = std::move(*parsed);
    }
    const shell::CommandReply reply = shell::dispatch_command(context, command, args);
    std::cout << (reply.ok ? "ok " : "err ") << reply.payload << '\n' << std::flush;
  }
  return 0;
}
