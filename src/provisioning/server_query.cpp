/*
 * Runs the runtime executable once with a single argument through platform::run_process, bounded
 * by config.probe_timeout and kServerQueryOutputCap. Process errors, a signal or a nonzero exit
 * become ServerQueryFailure kinds. A clean run returns both output streams as text.
 */
#include "provisioning/server_query.hpp"

#include <cerrno>

#include "common/text.hpp"
#include "platform/process.hpp"

namespace tolmak::provisioning {

std::expected<std::string, ServerQueryFailure> run_server_query(const ProvisioningConfig& config,
                                                                const std::filesystem::path& executable,
                                                                std::string_view argument) {
  using Kind = ServerQueryFailure::Kind;
  platform::ProcessRequest request;
  request.program = executable.native();
  request.args = {std::string(argument)};
  request.time_limit = config.probe_timeout;
  request.output_cap = kServerQueryOutputCap;
  // Clearing errno first keeps a value left over from an earlier call from being reported as the
  // cause of a failed spawn. errno is read right after run_process returns, before anything else
  // can change it.
  errno = 0;  // a spawn that fails leaves its cause here
  auto run = platform::run_process(request);
  if (!run) {
    const int cause = errno;
    switch (run.error()) {
      case platform::ProcessError::TimedOut: return std::unexpected(ServerQueryFailure{Kind::TimedOut});
      case platform::ProcessError::OutputTooLarge: return std::unexpected(ServerQueryFailure{Kind::OutputTooLarge});
      case platform::ProcessError::NotStarted: return std::unexpected(ServerQueryFailure{Kind::NotStarted, cause});
    }
  }
  // The signal is checked before the exit code, so a killed process is reported as Signalled with
  // its signal, not as Exited.
  if (run->signal != 0) return std::unexpected(ServerQueryFailure{Kind::Signalled, run->signal});
  if (run->exit_code != 0) return std::unexpected(ServerQueryFailure{Kind::Exited, run->exit_code});
  // For example, stdout "b1234" with empty stderr gives "b1234\n". Invalid UTF-8 in either stream
  // is decoded lossily instead of failing the query.
  return text::decode_utf8_lossy(run->standard_output) + "\n" + text::decode_utf8_lossy(run->standard_error);
}

}  // namespace tolmak::provisioning
