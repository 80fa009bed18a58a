// Builds what the dispatcher needs the way start-up does: one machine probe,
// the compatibility verdict, and the five managed states in order.
#pragma once

#include "shell/dispatcher.hpp"

namespace tolmak::shell {

// `clipboard` receives the API-key bundle; null until a window provides one.
// `provisioning` null means the production values; every command and the
// gateway's asset check share the one given.
CommandContext create_command_context(std::shared_ptr<platform::Clipboard> clipboard = nullptr,
                                      supervision::SupervisionSettings supervision = {},
                                      std::shared_ptr<const provisioning::ProvisioningConfig> provisioning = nullptr);

}  // namespace tolmak::shell
