/*
 * Validates llama-server launches and turns them into a fixed argument vector and JSON.
 * plan_launch checks a fresh request against its address and alias, its sizes and the runtime's
 * reported options, then writes the vector. build_launch_plan re-checks a stored plan against the
 * file system instead. It resolves both paths, checks their names and requires the stored vector
 * to match the writer's output exactly. Both paths share the address rules and the writer, so a
 * plan built once can pass the later check unchanged. Each failure is a ManagedRuntimeError whose
 * kind names the first rule broken.
 */
#include "supervision/launch_plan.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "net/model_ids.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

std::unexpected<ManagedRuntimeError> fail(K kind, std::string text = {}) {
  return std::unexpected(runtime_error(kind, std::move(text)));
}

std::unexpected<ManagedRuntimeError> unsupported(std::string_view option) {
  return fail(K::UnsupportedOption, std::string(option));
}

// Carries both the offending value and the minimum, so the message can show them together.
std::unexpected<ManagedRuntimeError> context_too_small(std::uint32_t value) {
  ManagedRuntimeError e = runtime_error(K::ContextTooSmall);
  e.value = value;
  e.minimum = kMinimumContextSize;
  return std::unexpected(std::move(e));
}

std::unexpected<ManagedRuntimeError> unexpected_file_name(std::string_view label, std::string_view expectation) {
  ManagedRuntimeError e = runtime_error(K::UnexpectedFileName, std::string(label));
  e.expectation = std::string(expectation);
  return std::unexpected(std::move(e));
}

// Host, port and alias rules shared by requests and stored plans.
std::expected<void, ManagedRuntimeError> check_address_and_alias(const std::string& host, std::uint16_t port,
                                                                 const std::string& alias) {
  // Reusing validate_port_binding gives requests and stored plans exactly the same host and port
  // rules.
  if (auto binding = validate_port_binding(host, port); !binding) return std::unexpected(binding.error());
  // The alias is the model id the server announces: the same rule applies.
  if (!net::is_accepted_model_id(alias)) return fail(K::InvalidAliasOrParallelSlots);
  return {};
}

void push_number(std::vector<std::string>& args, std::string_view option, std::uint64_t value) {
  args.emplace_back(option);
  args.emplace_back(std::to_string(value));
}

}  // namespace

// Values outside the enum are written as "f16".
std::string_view to_text(KvCacheType type) {
  switch (type) {
    case KvCacheType::F16: return "f16";
    case KvCacheType::Q8_0: return "q8_0";
    case KvCacheType::Q4_0: return "q4_0";
  }
  return "f16";
}

std::string_view to_text(OffloadBackend backend) { return backend == OffloadBackend::Gpu ? "gpu" : "hybrid"; }

// Lossy decoding lets a path that is not valid UTF-8 still be shown and written into the vector.
std::string display_text(const std::filesystem::path& path) { return text::decode_utf8_lossy(path.native()); }

json::Ordered to_json(const PortBinding& binding) {
  json::Ordered o = json::Ordered::object();
  o["host"] = binding.host;
  o["port"] = binding.port;
  return o;
}

json::Ordered to_json(const LaunchPlan& plan) {
  json::Ordered o = json::Ordered::object();
  o["executablePath"] = display_text(plan.executable_path);
  o["argumentVector"] = plan.argument_vector;
  o["modelPath"] = display_text(plan.model_path);
  o["host"] = plan.host;
  o["port"] = plan.port;
  o["alias"] = plan.alias;
  o["contextSize"] = plan.context_size;
  o["usesFit"] = plan.uses_fit;
  o["fitMinimumContextSize"] = plan.fit_minimum_context_size;
  o["parallelSlots"] = plan.parallel_slots;
  o["gpuLayers"] = plan.gpu_layers;
  o["usesJinja"] = plan.uses_jinja;
  o["usesFlashAttention"] = plan.uses_flash_attention;
  o["disablesWebui"] = plan.disables_webui;
  o["usesMetrics"] = plan.uses_metrics;
  o["cacheTypeK"] = to_text(plan.cache_type_k);
  o["cacheTypeV"] = to_text(plan.cache_type_v);
  return o;
}

json::Ordered to_json(const ResourceEstimate& estimate) {
  json::Ordered o = json::Ordered::object();
  o["requiredHostMemoryBytes"] = estimate.required_host_memory_bytes;
  o["requiredFullGpuVramBytes"] = estimate.required_full_gpu_vram_bytes;
  o["perGpuLayerVramBytes"] = estimate.per_gpu_layer_vram_bytes;
  return o;
}

json::Ordered to_json(const ResourceAssessment& assessment) {
  json::Ordered o = json::Ordered::object();
  o["backend"] = to_text(assessment.backend);
  o["recommendedGpuLayers"] = assessment.recommended_gpu_layers;
  o["canStart"] = assessment.can_start;
  // A missing reason becomes JSON null.
  o["reason"] = json::value_or_null(assessment.reason);
  return o;
}

// The check is purely lexical and never touches the file system. For example, "/opt/x/../bin"
// fails on its ".." component, even though it is absolute.
std::expected<void, ManagedRuntimeError> check_path_shape(const std::filesystem::path& path, std::string_view label) {
  if (path.empty()) return fail(K::PathEmpty, std::string(label));
  if (!path.is_absolute()) return fail(K::PathNotAbsolute, std::string(label));
  for (const auto& part : path) {
    if (part == "..") return fail(K::PathHasParentComponent, std::string(label));
  }
  return {};
}

// The host must equal kRuntimeHost exactly, as a string. The refused port is tested before zero,
// and its error carries the port number.
std::expected<PortBinding, ManagedRuntimeError> validate_port_binding(std::string host, std::uint16_t port) {
  if (host != kRuntimeHost) return fail(K::HostNotLoopback, std::move(host));
  if (port == kRefusedPort) {
    ManagedRuntimeError e = runtime_error(K::ReservedPort);
    e.value = port;
    return std::unexpected(std::move(e));
  }
  if (port == 0) return fail(K::ZeroPortOrProcessId);
  return PortBinding{std::move(host), port};
}

std::expected<std::filesystem::path, ManagedRuntimeError> canonicalize_checked_path(const std::filesystem::path& path,
                                                                                    std::string_view label) {
  if (auto shape = check_path_shape(path, label); !shape) return std::unexpected(shape.error());
  // realpath resolves symlinks and dot components, and allocates the result, which the unique_ptr
  // frees with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    // errno is read at once, before building the message can change it.
    const int error = errno;
    return std::unexpected(io_runtime_error(K::CanonicalizeFailed, error, std::string("realpath: ") + std::strerror(error)));
  }
  struct stat st {};
  // The resolved path has no links left, so lstat sees the final file itself. Directories and
  // devices are rejected, and a failed lstat is reported the same way.
  if (::lstat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(K::NotARegularFile, std::string(label));
  return std::filesystem::path(resolved.get());
}

std::expected<std::pair<std::filesystem::path, std::filesystem::path>, ManagedRuntimeError> validate_launch_paths(
    std::filesystem::path executable, std::filesystem::path model) {
  if (auto shape = check_path_shape(executable, kExecutableLabel); !shape) return std::unexpected(shape.error());
  if (auto shape = check_path_shape(model, kModelLabel); !shape) return std::unexpected(shape.error());
  // The length is compared first, then UTF-8 validity, then an ASCII case-insensitive match
  // against the expected name.
  const std::string name = executable.filename().native();
  if (name.size() != kExecutableExpectation.size() || !text::is_valid_utf8(name) ||
      !text::equals_ignoring_ascii_case(name, kExecutableExpectation)) {
    return unexpected_file_name(kExecutableLabel, kExecutableExpectation);
  }
  // The extension includes its dot. A size below 2 rejects both "" and ".", and ".GGUF" passes
  // because "GGUF" matches "gguf" ignoring case.
  const std::string extension = model.extension().native();
  if (extension.size() < 2 || !text::is_valid_utf8(extension) ||
      !text::equals_ignoring_ascii_case(std::string_view(extension).substr(1), "gguf")) {
    return unexpected_file_name(kModelLabel, kModelExpectation);
  }
  return std::pair{std::move(executable), std::move(model)};
}

// Both planning and re-checking use this writer, so a stored vector can be compared element by
// element. The order is fixed: the six core options, then the conditional ones. `--fit` and
// `--flash-attn` take the value "on", and a gpu_layers of 0 leaves its option out.
std::vector<std::string> write_launch_argument_vector(const std::filesystem::path& model,
                                                      const LaunchSettings& plan) {
  std::vector<std::string> args;
  args.reserve(32);
  args.emplace_back("--model");
  args.push_back(display_text(model));
  args.emplace_back("--host");
  args.push_back(plan.host);
  push_number(args, "--port", plan.port);
  args.emplace_back("--alias");
  args.push_back(plan.alias);
  push_number(args, "--ctx-size", plan.context_size);
  push_number(args, "--parallel", plan.parallel_slots);
  if (plan.gpu_layers != 0) push_number(args, "--gpu-layers", plan.gpu_layers);
  if (plan.cache_type_k != KvCacheType::F16) {
    args.emplace_back("--cache-type-k");
    args.emplace_back(to_text(plan.cache_type_k));
  }
  if (plan.cache_type_v != KvCacheType::F16) {
    args.emplace_back("--cache-type-v");
    args.emplace_back(to_text(plan.cache_type_v));
  }
  if (plan.uses_fit) {
    args.emplace_back("--fit");
    args.emplace_back("on");
    push_number(args, "--fit-ctx", plan.fit_minimum_context_size);
  }
  if (plan.uses_jinja) args.emplace_back("--jinja");
  if (plan.uses_flash_attention) {
    args.emplace_back("--flash-attn");
    args.emplace_back("on");
  }
  if (plan.disables_webui) args.emplace_back("--no-webui");
  if (plan.uses_metrics) args.emplace_back("--metrics");
  return args;
}

// The address and alias are checked first, then the sizes, then each capability in a fixed order;
// the first failure is returned. A context size of 0 means the fit options supply the context.
PlanResult plan_launch(LaunchRequest request) {
  if (auto checked = check_address_and_alias(request.host, request.port, request.alias); !checked) {
    return std::unexpected(checked.error());
  }
  if (request.context_size != 0 && request.context_size < kMinimumContextSize) {
    return context_too_small(request.context_size);
  }
  if (request.parallel_slots == 0) return fail(K::InvalidAliasOrParallelSlots);
  const auto& caps = request.capabilities;
  if (!caps.supports_host) return unsupported("--host");
  if (!caps.supports_port) return unsupported("--port");
  if (!caps.supports_alias) return unsupported("--alias");
  if (!caps.supports_context) return unsupported("--ctx-size");
  if (request.context_size == 0 && !request.uses_fit) return fail(K::NoContextSource);
  if (request.uses_fit) {
    if (request.fit_minimum_context_size < kMinimumContextSize) return context_too_small(request.fit_minimum_context_size);
    if (!caps.supports_fit) return unsupported("--fit");
    if (!caps.supports_fit_context) return unsupported("--fit-ctx");
  }
  if (!caps.supports_parallel) return unsupported("--parallel");
  // Zero GPU layers is refused before the capability is even checked, so CPU-only plans never come
  // out of here.
  if (request.gpu_layers == 0) return fail(K::ZeroGpuLayers);
  if (!caps.supports_gpu_layers) return unsupported("--gpu-layers");
  if (request.uses_jinja && !caps.supports_jinja) return unsupported("--jinja");
  if (request.uses_flash_attention && !caps.supports_flash_attention) return unsupported("--flash-attn");
  if (request.disables_webui && !caps.supports_no_webui) return unsupported("--no-webui");
  if (request.uses_metrics && !caps.supports_metrics) return unsupported("--metrics");
  if (request.cache_type_k != KvCacheType::F16 && !caps.supports_cache_type_k) return unsupported("--cache-type-k");
  if (request.cache_type_v != KvCacheType::F16 && !caps.supports_cache_type_v) return unsupported("--cache-type-v");

  LaunchPlan plan;
  // Assigning through the base reference copies only the LaunchSettings part. The request's own
  // paths are moved over separately just below.
  static_cast<LaunchSettings&>(plan) = std::move(static_cast<LaunchSettings&>(request));
  plan.executable_path = std::move(request.executable);
  plan.model_path = std::move(request.model);
  // gpu_layers is never 0 here, so the shared writer gives the full vector.
  plan.argument_vector = write_launch_argument_vector(plan.model_path, plan);
  return plan;
}

// The checks have the same address and size rules as plan_launch, but no capability checks. Name
// checks run on the resolved paths, so a symlink must lead to a file with the expected name. The
// returned copy holds the resolved paths and a vector rewritten from them.
PlanResult build_launch_plan(const LaunchPlan& plan) {
  if (auto checked = check_address_and_alias(plan.host, plan.port, plan.alias); !checked) {
    return std::unexpected(checked.error());
  }
  // Every size problem is folded into the single InvalidPlanSizes kind.
  const bool bad_sizes = (plan.context_size != 0 && plan.context_size < kMinimumContextSize) ||
                         (plan.context_size == 0 && !plan.uses_fit) ||
                         (plan.uses_fit && plan.fit_minimum_context_size < kMinimumContextSize) ||
                         plan.parallel_slots == 0;
  if (bad_sizes) return fail(K::InvalidPlanSizes);
  auto executable = canonicalize_checked_path(plan.executable_path, kExecutableLabel);
  if (!executable) return std::unexpected(executable.error());
  auto model = canonicalize_checked_path(plan.model_path, kModelLabel);
  if (!model) return std::unexpected(model.error());
  auto paths = validate_launch_paths(std::move(*executable), std::move(*model));
  if (!paths) return std::unexpected(paths.error());
  // The comparison uses the stored, unresolved model path, since that is the path the stored
  // vector was written from.
  if (write_launch_argument_vector(plan.model_path, plan) != plan.argument_vector) return fail(K::ArgumentVectorMismatch);
  LaunchPlan checked = plan;
  checked.executable_path = std::move(paths->first);
  checked.model_path = std::move(paths->second);
  checked.argument_vector = write_launch_argument_vector(checked.model_path, checked);
  return checked;
}

// A device entry counts only if it is non-empty after trimming and is not "(none)" in any case.
// For example, {"  ", "(NONE)"} gives false, while {"(none)", "GPU0"} gives true.
bool runtime_reports_gpu_backend(bool supports_gpu_layers, const std::vector<std::string>& devices) {
  if (!supports_gpu_layers) return false;
  for (const std::string& device : devices) {
    const std::string_view trimmed = text::trim_white_space(device);
    if (!trimmed.empty() && !text::equals_ignoring_ascii_case(trimmed, "(none)")) return true;
  }
  return false;
}

}  // namespace tolmak::supervision
