// One run of the runtime's executable with a single query argument (such as
// "--version"), bounded by the provisioning's probe limit and 16 MiB per
// stream. Callers word the failure their own way.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provisioning/provisioning_config.hpp"

namespace tolmak::provisioning {

inline constexpr std::size_t kServerQueryOutputCap = 16u << 20;

struct ServerQueryFailure {
  enum class Kind { TimedOut, OutputTooLarge, NotStarted, Signalled, Exited };
  Kind kind;
  int value = 0;  // NotStarted: errno (0 when unknown); Signalled: the signal; Exited: the exit code
};

// Standard output and standard error, each decoded lossily, joined by "\n".
std::expected<std::string, ServerQueryFailure> run_server_query(const ProvisioningConfig& config,
                                                                const std::filesystem::path& executable,
                                                                std::string_view argument);

}  // namespace tolmak::provisioning
