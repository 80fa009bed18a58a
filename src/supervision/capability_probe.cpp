/*
 * Checks that a planned llama-server binary can actually run the plan, and that its port can be
 * taken. The executable runs twice with a single argument, first `--version` and then `--help`.
 * Every option that the plan's argument writer would emit is then sought as text in the help
 * output. Each failure becomes a RuntimeProbeFailed error with a fixed text, except the port
 * check, which has its own two kinds. The two runs happen in order, and `--help` is skipped when
 * `--version` fails.
 */
#include "supervision/capability_probe.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "platform/loopback_listeners.hpp"
#include "platform/process.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

// The final return covers values outside the three listed enumerators.
std::string_view describe(platform::ProcessError error) {
  switch (error) {
    case platform::ProcessError::NotStarted: return "llama-server could not be started";
    case platform::ProcessError::TimedOut: return "llama-server did not finish in time";
    case platform::ProcessError::OutputTooLarge: return "llama-server wrote too much output";
  }
  return "llama-server run failed";
}

// The program gets one argument and no shell. A run that completes with a non-zero exit status
// still counts as success here, so callers must test `exit_code` themselves.
std::expected<platform::ProcessOutput, ManagedRuntimeError> run_query(const LaunchPlan& plan, const char* option,
                                                                      std::chrono::milliseconds time_limit) {
  platform::ProcessRequest request;
  request.program = plan.executable_path.string();
  request.args = {option};
  request.time_limit = time_limit;
  auto output = platform::run_process(request);
  if (!output) return std::unexpected(runtime_error(K::RuntimeProbeFailed, std::string(describe(output.error()))));
  return std::move(*output);
}

// Mirrors the conditions of write_launch_argument_vector. The first six options are always passed.
// `--fit` and `--fit-ctx` come as a pair, and each cache type is listed only when it differs from
// F16, just as the writer omits it.
std::vector<std::string_view> required_options(const LaunchPlan& plan) {
  std::vector<std::string_view> options = {"--model", "--host", "--port", "--alias", "--ctx-size", "--parallel"};
  if (plan.disables_webui) options.push_back("--no-webui");
  if (plan.gpu_layers != 0) options.push_back("--gpu-layers");
  if (plan.uses_fit) {
    options.push_back("--fit");
    options.push_back("--fit-ctx");
  }
  if (plan.uses_jinja) options.push_back("--jinja");
  if (plan.uses_flash_attention) options.push_back("--flash-attn");
  if (plan.uses_metrics) options.push_back("--metrics");
  if (plan.cache_type_k != KvCacheType::F16) options.push_back("--cache-type-k");
  if (plan.cache_type_v != KvCacheType::F16) options.push_back("--cache-type-v");
  return options;
}

}  // namespace

// For example, a probe_timeout of 45 s gives 30 s, and one of 10 s stays at 10 s.
std::chrono::milliseconds capability_probe_limit(const provisioning::ProvisioningConfig& config) {
  return std::min(config.probe_timeout, kCapabilityProbeTimeout);
}

std::expected<void, ManagedRuntimeError> probe_runtime_capabilities(const LaunchPlan& plan,
                                                                    std::chrono::milliseconds time_limit) {
  // A bare name would be looked up on PATH: only the plan's own file may run.
  if (!plan.executable_path.is_absolute()) {
    return std::unexpected(runtime_error(K::RuntimeProbeFailed, "llama-server path is not absolute"));
  }
  // Only the exit status of this run matters; its output is never read.
  auto version = run_query(plan, "--version", time_limit);
  if (!version) return std::unexpected(version.error());
  if (version->exit_code != 0) return std::unexpected(runtime_error(K::RuntimeProbeFailed, std::string(kVersionFailedText)));

  auto help = run_query(plan, "--help", time_limit);
  if (!help) return std::unexpected(help.error());
  if (help->exit_code != 0) return std::unexpected(runtime_error(K::RuntimeProbeFailed, std::string(kHelpFailedText)));
  // Decoding lossily means that invalid bytes in the help output cannot stop the search below.
  const std::string help_text = text::decode_utf8_lossy(help->standard_output);
  // This is a plain substring search over the whole help text. The first missing option ends the
  // check, and the error text does not name that option.
  for (std::string_view option : required_options(plan)) {
    if (help_text.find(option) == std::string::npos) {
      return std::unexpected(runtime_error(K::RuntimeProbeFailed, std::string(kOptionMissingText)));
    }
  }
  return {};
}

// Only an address-in-use failure counts as occupied; any other bind error keeps its code and text
// under PortCheckFailed.
std::expected<void, ManagedRuntimeError> check_port_free(std::uint16_t port) {
  auto bound = platform::test_loopback_bind(port);
  if (bound) return {};
  if (bound.error().address_in_use) return std::unexpected(runtime_error(K::PortOccupied));
  return std::unexpected(io_runtime_error(K::PortCheckFailed, bound.error().error_code, bound.error().what));
}

}  // namespace tolmak::supervision
