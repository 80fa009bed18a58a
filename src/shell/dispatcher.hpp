// The command dispatcher: recognises the 29 command names, hands each body
// its managed states and arguments, runs it, and answers with compact JSON or
// an error text. It keeps nothing between calls and does not care which
// thread calls it (the window runs calls on one serial command thread).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "config/services.hpp"
#include "provisioning/provisioning_config.hpp"
#include "shell/managed_states.hpp"

namespace tolmak::shell {

// The managed states and the services the command bodies run with. The
// services are required: every context is built with all three, none null.
struct CommandContext {
  CommandContext(ManagedStates managed, std::shared_ptr<const config::ConfigurationServices> configuration_services,
                 std::shared_ptr<const provisioning::ProvisioningConfig> provisioning_config,
                 std::function<json::Ordered()> hardware_probe)
      : states(std::move(managed)),
        configuration(std::move(configuration_services)),
        provisioning(std::move(provisioning_config)),
        detect_hardware_json(std::move(hardware_probe)) {}

  // A state may be missing (the bridge then answers its own error text).
  ManagedStates states;
  // What the configuration commands use (data directory, key store, clock,
  // clipboard); shared for the life of the process.
  std::shared_ptr<const config::ConfigurationServices> configuration;
  // The fixed assets, limits and clock of provisioning; production values
  // unless a test program replaced them.
  std::shared_ptr<const provisioning::ProvisioningConfig> provisioning;
  // Runs the machine probe and returns the report's JSON form.
  std::function<json::Ordered()> detect_hardware_json;
};

struct CommandReply {
  bool ok = false;
  std::string payload;  // ok: the result as compact JSON; otherwise the error text
};

// The names of the 29 commands, in table order.
const std::vector<std::string_view>& command_names();

// Returns false (leaving `reply` untouched) when `name` is not a command.
bool invoke_handler(CommandContext& context, std::string_view name, const json::Value& args, CommandReply& reply);

// The bridge: invoke_handler, answering "Command {} not found" for an unknown name.
CommandReply dispatch_command(CommandContext& context, std::string_view name, const json::Value& args);

// {"productName":...,"identifier":...,"defaultHost":...,"defaultPort":18081,"dataDirectoryName":...}
json::Ordered application_metadata();

}  // namespace tolmak::shell
