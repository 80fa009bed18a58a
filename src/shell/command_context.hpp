// Builds what the dispatcher needs the way start-up does: one machine probe,
// the compatibility verdict, and the five managed states in order.
#pragma once

#include "shell/dispatcher.hpp"

namespace tolmak::shell {

CommandContext create_command_context();

}  // namespace tolmak::shell
