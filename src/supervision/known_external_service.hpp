// Two read-only looks at the llama.cpp deployment the system knows about
// (the installed runtime and model, else the older sibling installation's):
// what serves the runtime port right now, and how the system would launch
// that deployment. Neither starts, stops or writes anything, nor touches the
// watchdog's record or audit log; both run on the command thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/data_dir.hpp"
#include "provisioning/inspection.hpp"
#include "supervision/launch_plan.hpp"
#include "supervision/product_launch_plan.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {

// The only error texts of both commands, by index.
inline constexpr std::string_view kPreviewMessages[] = {
    "无法安全检查本地 runtime 或模型。",
    "本地模型元数据与已知外部部署不一致。",
    "本地 runtime 或模型路径未通过安全验证。",
    "当前 runtime 能力不支持保守启动预览。",
    "无法安全确认本地服务归属。",
};

inline constexpr std::string_view kReasonHostMemory =
    "available system memory is below the conservative server requirement";
inline constexpr std::string_view kReasonNoGpuRuntime =
    "a usable GPU runtime and a positive GPU offload request are required; CPU fallback is disabled";
inline constexpr std::string_view kReasonVramUnknown = "available VRAM is unknown; CPU fallback is disabled";
inline constexpr std::string_view kReasonNoLayerEstimate =
    "GPU layer memory estimate is unavailable; CPU fallback is disabled";
inline constexpr std::string_view kReasonNoLayerFits =
    "available VRAM cannot safely offload one layer; CPU fallback is disabled";
inline constexpr std::string_view kReasonHybrid = "available VRAM supports only a conservative hybrid configuration";

inline constexpr std::string_view kNoticeLowMemory = "可用系统内存低于保守启动下限；仅显示预览，不能安全启动。";
inline constexpr std::string_view kNoticeGpuUnmeasured =
    "运行时报告了 GPU 后端，但该外部 GGUF 尚无版本化、实测的显存清单；GPU-only 预览已明确阻断，未更改现有服务。";
inline constexpr std::string_view kNoticeNoGpu = "运行时未报告可用 GPU 后端；CPU fallback 已禁用，未更改现有服务。";

inline constexpr std::uint32_t kPreviewGpuLayers = 999;

enum class CheckState { Passed, Failed };

struct ProcessSummary {
  std::uint32_t pid = 0;
  std::string executable_path;
  std::string model_path;
};

struct ModelsSummary {
  CheckState endpoint = CheckState::Failed;
  std::vector<std::string> model_ids;
};

struct ExternalServiceAvailability {
  enum class Kind { Available, CompatibleExternal, OccupiedByOtherProcess, InspectionUnavailable, AssetIdentityMismatch };
  Kind kind = Kind::Available;
  // CompatibleExternal only.
  ProcessSummary process;
  CheckState health = CheckState::Failed;
  ModelsSummary models;
};

struct ExternalServiceProbe {
  std::uint16_t port = kRuntimePort;
  ExternalServiceAvailability status;
};

struct LaunchPlanPreview {
  LaunchPlan plan;
  ResourceAssessment resource_assessment;
  ResourceEstimate resource_estimate;
  bool runtime_reports_gpu_backend = false;
  std::optional<std::uint64_t> available_vram_bytes;
  std::string_view notice;
};

json::Ordered to_json(const ExternalServiceProbe& probe);
json::Ordered to_json(const LaunchPlanPreview& preview);

// What both commands call on the rest of the program; tests replace them.
struct KnownDeploymentSeams {
  std::function<std::expected<provisioning::LocalAssetInspection, provisioning::AssetError>()> inspect;
  MachineResourceProbe probe_machine;
  platform::AppDataBaseSource app_data_base;  // where the probe's own record goes
  std::uint16_t port = kRuntimePort;
};

ResourceAssessment assess_launch_resources(std::uint64_t available_memory, bool any_free_vram,
                                           std::uint64_t largest_free_vram, bool gpu_backend,
                                           std::uint32_t requested_layers, const ResourceEstimate& estimate);

// The preview, or the index of its message (1, 2 or 3).
std::expected<LaunchPlanPreview, std::size_t> build_launch_preview(const provisioning::LocalAssetInspection& inspection,
                                                                   const MachineResources& machine, std::uint16_t port);

// Either result, or one of the five messages (already redacted).
std::expected<ExternalServiceProbe, std::string> inspect_known_external_service(const KnownDeploymentSeams& seams);
std::expected<LaunchPlanPreview, std::string> preview_known_external_launch_plan(const KnownDeploymentSeams& seams);

}  // namespace tolmak::supervision
