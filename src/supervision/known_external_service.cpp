/*
 * Answers two read-only questions about a known llama.cpp deployment: what is listening on the
 * runtime port, and how a launch of that deployment would look. Both commands first call the
 * seams' inspect. They then build a LaunchPlanPreview from the inspection and a machine probe.
 * Preview-building failures come back as indices into kPreviewMessages and are turned into
 * redacted texts. The port inspection goes further. It opens a throwaway managed-server state
 * under the config directory and lets the port-ownership rules classify the listener. For a
 * compatible external server it adds the process identity and the results of the health and
 * model-list probes.
 */
#include "supervision/known_external_service.hpp"

#include <algorithm>
#include <limits>

#include "config/configuration_paths.hpp"
#include "config/redaction.hpp"
#include "platform/files.hpp"
#include "supervision/managed_record.hpp"
#include "supervision/port_ownership.hpp"
#include "supervision/runtime_probes.hpp"

namespace tolmak::supervision {
namespace {

// This is 2 GiB, added to the model file's observed size to form the host-memory floor.
constexpr std::uint64_t kHostMemoryHeadroom = 2ull << 30;
// This value serves both as the saturated result of the memory sum and as a VRAM requirement that
// no device can meet.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The message is redacted before it leaves this file, as the header promises.
std::unexpected<std::string> message(std::size_t index) {
  return std::unexpected(config::redact_secrets(kPreviewMessages[index]));
}

std::string_view to_text(CheckState state) { return state == CheckState::Passed ? "passed" : "failed"; }

json::Ordered check_json(CheckState state) {
  json::Ordered o = json::Ordered::object();
  o["state"] = to_text(state);
  return o;
}

std::string_view status_name(ExternalServiceAvailability::Kind kind) {
  using K = ExternalServiceAvailability::Kind;
  switch (kind) {
    case K::Available: return "available";
    case K::CompatibleExternal: return "compatibleExternal";
    case K::OccupiedByOtherProcess: return "occupiedByOtherProcess";
    case K::InspectionUnavailable: return "inspectionUnavailable";
    case K::AssetIdentityMismatch: return "assetIdentityMismatch";
  }
  // Values outside the enum map to the same text as InspectionUnavailable.
  return "inspectionUnavailable";
}

ExternalServiceProbe probe_with(ExternalServiceAvailability::Kind kind, std::uint16_t port) {
  ExternalServiceProbe probe;
  probe.port = port;
  probe.status.kind = kind;
  return probe;
}

}  // namespace

// Only a CompatibleExternal status carries process, health and models entries; every other kind
// serialises only its status name. Port and host are always included, and externallyManaged is
// always true.
json::Ordered to_json(const ExternalServiceProbe& probe) {
  json::Ordered status = json::Ordered::object();
  status["status"] = status_name(probe.status.kind);
  if (probe.status.kind == ExternalServiceAvailability::Kind::CompatibleExternal) {
    json::Ordered process = json::Ordered::object();
    process["pid"] = probe.status.process.pid;
    process["executablePath"] = probe.status.process.executable_path;
    process["modelPath"] = probe.status.process.model_path;
    json::Ordered models = json::Ordered::object();
    models["endpoint"] = check_json(probe.status.models.endpoint);
    models["modelIds"] = probe.status.models.model_ids;
    status["process"] = std::move(process);
    status["health"] = check_json(probe.status.health);
    status["models"] = std::move(models);
  }
  json::Ordered o = json::Ordered::object();
  o["host"] = kRuntimeHost;
  o["port"] = probe.port;
  o["externallyManaged"] = true;
  o["status"] = std::move(status);
  return o;
}

json::Ordered to_json(const LaunchPlanPreview& preview) {
  json::Ordered o = json::Ordered::object();
  o["externallyManaged"] = true;
  o["plan"] = to_json(preview.plan);
  o["resourceAssessment"] = to_json(preview.resource_assessment);
  o["resourceEstimate"] = to_json(preview.resource_estimate);
  o["runtimeReportsGpuBackend"] = preview.runtime_reports_gpu_backend;
  // A machine with no free-VRAM figures yields JSON null here rather than 0.
  o["availableVramBytes"] =
      preview.available_vram_bytes ? json::Ordered(*preview.available_vram_bytes) : json::Ordered(nullptr);
  o["notice"] = preview.notice;
  return o;
}

// The checks run in a fixed order and the first refusal wins: host memory, then the GPU backend
// and layer request, then the VRAM figure. A full GPU fit follows, then a per-layer estimate of
// zero, then a single layer that does not fit. For example, with 10 GiB free, 300 MiB per layer
// and 999 layers requested, 10240 / 300 gives 34, so a hybrid start uses 34 layers.
ResourceAssessment assess_launch_resources(std::uint64_t available_memory, bool any_free_vram,
                                           std::uint64_t largest_free_vram, bool gpu_backend,
                                           std::uint32_t requested_layers, const ResourceEstimate& estimate) {
  const auto refuse = [requested_layers](std::string_view reason, std::uint32_t layers) {
    return ResourceAssessment{OffloadBackend::Gpu, layers, false, std::string(reason)};
  };
  if (available_memory < estimate.required_host_memory_bytes) return refuse(kReasonHostMemory, requested_layers);
  if (!gpu_backend || requested_layers == 0) return refuse(kReasonNoGpuRuntime, requested_layers);
  if (!any_free_vram) return refuse(kReasonVramUnknown, requested_layers);
  if (largest_free_vram >= estimate.required_full_gpu_vram_bytes) {
    return ResourceAssessment{OffloadBackend::Gpu, requested_layers, true, std::nullopt};
  }
  if (estimate.per_gpu_layer_vram_bytes == 0) return refuse(kReasonNoLayerEstimate, requested_layers);
  if (largest_free_vram < estimate.per_gpu_layer_vram_bytes) return refuse(kReasonNoLayerFits, 0);
  // The count is capped at the uint32 maximum before the cast, so a huge quotient cannot wrap.
  const std::uint64_t fitting = std::min<std::uint64_t>(largest_free_vram / estimate.per_gpu_layer_vram_bytes,
                                                        std::numeric_limits<std::uint32_t>::max());
  return ResourceAssessment{OffloadBackend::Hybrid,
                            std::min(requested_layers, static_cast<std::uint32_t>(fitting)), true,
                            std::string(kReasonHybrid)};
}

// The error index is 1 when the identity does not match, 2 when the paths fail their shape or name
// checks, and 3 when planning fails. Resource figures are filled in before the paths are checked.
std::expected<LaunchPlanPreview, std::size_t> build_launch_preview(const provisioning::LocalAssetInspection& inspection,
                                                                   const MachineResources& machine,
                                                                   std::uint16_t port) {
  if (!inspection.identity_matches) return std::unexpected(1u);
  LaunchPlanPreview preview;
  preview.runtime_reports_gpu_backend =
      runtime_reports_gpu_backend(inspection.capabilities.supports_gpu_layers, inspection.available_devices);
  if (!machine.free_vram_bytes.empty()) {
    // The largest free figure among all devices stands for the machine.
    preview.available_vram_bytes = *std::max_element(machine.free_vram_bytes.begin(), machine.free_vram_bytes.end());
  }
  // No measured figures exist for an external model: the estimate refuses
  // every full or partial GPU start.
  const std::uint64_t observed = inspection.model.observed_bytes;
  preview.resource_estimate.required_host_memory_bytes =
      observed > kUnbounded - kHostMemoryHeadroom ? kUnbounded : observed + kHostMemoryHeadroom;
  preview.resource_estimate.required_full_gpu_vram_bytes = kUnbounded;
  preview.resource_estimate.per_gpu_layer_vram_bytes = 0;
  // kPreviewGpuLayers is passed as the requested layer count, so the GPU-backend check sees a
  // positive request.
  preview.resource_assessment = assess_launch_resources(
      machine.available_memory_bytes, preview.available_vram_bytes.has_value(), preview.available_vram_bytes.value_or(0),
      preview.runtime_reports_gpu_backend, kPreviewGpuLayers, preview.resource_estimate);

  // These checks are lexical and by file name only; nothing here resolves the paths on disk.
  auto paths = validate_launch_paths(inspection.llama_server_path, inspection.model.external_path);
  if (!paths) return std::unexpected(2u);
  auto plan = plan_launch(product_launch_request(std::move(paths->first), std::move(paths->second),
                                                 inspection.model.model_id, inspection.capabilities, port));
  if (!plan) return std::unexpected(3u);
  preview.plan = std::move(*plan);

  // The notice is chosen apart from the assessment: low host memory wins, and otherwise the choice
  // depends only on whether a GPU backend is reported.
  if (machine.available_memory_bytes < preview.resource_estimate.required_host_memory_bytes) {
    preview.notice = kNoticeLowMemory;
  } else {
    preview.notice = preview.runtime_reports_gpu_backend ? kNoticeGpuUnmeasured : kNoticeNoGpu;
  }
  return preview;
}

// An inspection error always maps to message 0; any other failure uses the index from
// build_launch_preview.
std::expected<LaunchPlanPreview, std::string> preview_known_external_launch_plan(const KnownDeploymentSeams& seams) {
  auto inspection = seams.inspect();
  if (!inspection) return message(0);
  auto preview = build_launch_preview(*inspection, seams.probe_machine(), seams.port);
  if (!preview) return message(preview.error());
  return std::move(*preview);
}

// Unlike the preview, an identity mismatch here is a status and not an error. The preview is still
// built on a match, because the ownership rules need its plan.
std::expected<ExternalServiceProbe, std::string> inspect_known_external_service(const KnownDeploymentSeams& seams) {
  using Kind = ExternalServiceAvailability::Kind;
  auto inspection = seams.inspect();
  if (!inspection) return message(0);
  if (!inspection->identity_matches) return probe_with(Kind::AssetIdentityMismatch, seams.port);
  auto preview = build_launch_preview(*inspection, seams.probe_machine(), seams.port);
  if (!preview) return message(preview.error());

  // A state of its own, where a record must not exist, so the ownership
  // rules run without ever touching the watchdog's files.
  auto paths = config::resolve_configuration_paths(seams.app_data_base);
  // Index 4 covers every failure to set up the throwaway state.
  if (!paths) return message(4);
  const auto record_path = paths->config_directory / "external-service-read-only-probe.json";
  // The probe works only while its record path is absent. Any entry that is already present ends
  // the command with message 4.
  if (auto entry = platform::inspect_entry(record_path); entry && entry->kind != platform::EntryKind::Missing) {
    return message(4);
  }
  auto state = open_managed_server_state(record_path, paths->config_directory / "external-service-read-only-probe.log");
  if (!state) return message(4);

  // A failed classification is reported as a status, not as an error message.
  auto owner = classify_port_owner(*state, preview->plan);
  if (!owner) return probe_with(Kind::InspectionUnavailable, seams.port);
  switch (owner->kind) {
    case PortOwnerClass::Kind::Free:
      return probe_with(Kind::Available, seams.port);
    case PortOwnerClass::Kind::OtherProcess:
      return probe_with(Kind::OccupiedByOtherProcess, seams.port);
    // A port owned by the record is reported the same way as a compatible external server.
    case PortOwnerClass::Kind::OwnedByRecord:
    case PortOwnerClass::Kind::CompatibleExternal:
      break;
  }
  ExternalServiceProbe probe = probe_with(Kind::CompatibleExternal, seams.port);
  probe.status.process = {owner->identity.pid, display_text(owner->identity.executable_path),
                          display_text(owner->identity.model_path)};
  // Any engine state other than Online counts as a failed health check.
  probe.status.health =
      probe_runtime_health(seams.port) == EngineState::Online ? CheckState::Passed : CheckState::Failed;
  ModelIdProbe models = probe_runtime_models(seams.port);
  // The model ids are kept whatever the endpoint result is.
  probe.status.models = {models.failed ? CheckState::Failed : CheckState::Passed, std::move(models.model_ids)};
  return probe;
}

}  // namespace tolmak::supervision
