// How llama-server is started: a LaunchRequest checked into a LaunchPlan that
// carries the complete argument vector, the re-check of a stored plan, and
// the path rules shared with the managed-runtime record. Pure checks and
// constructions; only canonicalize_checked_path asks the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "provisioning/runtime_capabilities.hpp"
#include "supervision/managed_runtime_error.hpp"

namespace tolmak::supervision {

inline constexpr std::string_view kExecutableLabel = "llama-server executable";
inline constexpr std::string_view kModelLabel = "GGUF model";
inline constexpr std::string_view kListenerExecutableLabel = "listener executable";
inline constexpr std::string_view kExecutableExpectation = "llama-server.exe";
inline constexpr std::string_view kModelExpectation = "a .gguf file";
inline constexpr std::uint32_t kMinimumContextSize = 8192;

enum class KvCacheType { F16, Q8_0, Q4_0 };
enum class OffloadBackend { Gpu, Hybrid };

std::string_view to_text(KvCacheType type);       // "f16", "q8_0", "q4_0"
std::string_view to_text(OffloadBackend backend);  // "gpu", "hybrid"

struct PortBinding {
  std::string host;  // exactly "127.0.0.1"
  std::uint16_t port = 0;  // neither 0 nor 18080
  bool operator==(const PortBinding&) const = default;
};

// The server's options, as asked for and as planned: its address, alias,
// sizes and switches.
struct LaunchSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string alias;
  std::uint32_t context_size = 0;  // 0: not fixed
  bool uses_fit = false;
  std::uint32_t fit_minimum_context_size = 0;
  std::uint16_t parallel_slots = 0;
  std::uint32_t gpu_layers = 0;
  bool uses_jinja = false;
  bool uses_flash_attention = false;
  bool disables_webui = false;
  bool uses_metrics = false;
  KvCacheType cache_type_k = KvCacheType::F16;
  KvCacheType cache_type_v = KvCacheType::F16;

  bool operator==(const LaunchSettings&) const = default;
};

// What a caller asks for: the settings, the two files, and what the runtime
// said it supports.
struct LaunchRequest : LaunchSettings {
  std::filesystem::path executable;
  std::filesystem::path model;
  provisioning::RuntimeCapabilities capabilities;
};

// A plain value; its argument vector is always what write_launch_argument_vector
// makes of its settings and model path.
struct LaunchPlan : LaunchSettings {
  std::filesystem::path executable_path;
  std::vector<std::string> argument_vector;
  std::filesystem::path model_path;

  bool operator==(const LaunchPlan&) const = default;
};

struct ResourceEstimate {
  std::uint64_t required_host_memory_bytes = 0;
  std::uint64_t required_full_gpu_vram_bytes = 0;
  std::uint64_t per_gpu_layer_vram_bytes = 0;
};

struct ResourceAssessment {
  OffloadBackend backend = OffloadBackend::Gpu;
  std::uint32_t recommended_gpu_layers = 0;
  bool can_start = false;
  std::optional<std::string> reason;
};

json::Ordered to_json(const PortBinding& binding);
json::Ordered to_json(const LaunchPlan& plan);
json::Ordered to_json(const ResourceEstimate& estimate);
json::Ordered to_json(const ResourceAssessment& assessment);

// The path's text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_text(const std::filesystem::path& path);

using PlanResult = std::expected<LaunchPlan, ManagedRuntimeError>;

// Checks a request in a fixed order (the first failure is returned) and
// builds its plan, argument vector included.
PlanResult plan_launch(LaunchRequest request);
// Re-checks a stored plan and returns the copy to launch: canonical paths and
// the argument vector rebuilt from the canonical model path.
PlanResult build_launch_plan(const LaunchPlan& plan);
// Path shape and file-name rules of the executable and the model; nothing is opened.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, ManagedRuntimeError> validate_launch_paths(
    std::filesystem::path executable, std::filesystem::path model);
std::expected<PortBinding, ManagedRuntimeError> validate_port_binding(std::string host, std::uint16_t port);
// Empty, relative or ".." paths fail before the file system is asked; then
// realpath, which must name a regular file.
std::expected<std::filesystem::path, ManagedRuntimeError> canonicalize_checked_path(const std::filesystem::path& path,
                                                                                    std::string_view label);
// The arguments after the executable, from the settings and `model`.
std::vector<std::string> write_launch_argument_vector(const std::filesystem::path& model,
                                                      const LaunchSettings& settings);
// Whether the runtime lists a device other than blank or "(none)".
bool runtime_reports_gpu_backend(bool supports_gpu_layers, const std::vector<std::string>& devices);

// Empty, relative, ".." component: the shared first three path checks.
std::expected<void, ManagedRuntimeError> check_path_shape(const std::filesystem::path& path, std::string_view label);

}  // namespace tolmak::supervision
