/*
 * These tests run inspect_known_external_service and preview_known_external_launch_plan through
 * KnownDeploymentSeams. The fixture controls the inspection, the machine resources, the data
 * folder and the port, so each test changes one field and reads the result back as compact JSON or
 * an error text. Fake servers started from the layout show the probe telling a matching runtime
 * from a loading one and from another program, without writing anything. assess_launch_resources
 * is tested on its own, with one case per rule in order.
 */
#include "supervision/known_external_service.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "supervision/support/launch_layout.hpp"

namespace tolmak::supervision {
namespace {

using testing::LaunchLayout;
using testing::ServerProcess;
using Kind = ExternalServiceAvailability::Kind;

// GiB is 2^30 bytes; kMax has all bits set, the largest uint64.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t kMax = ~0ull;

// An inspection of the layout's pair, as the provisioning inspection reports a known deployment.
provisioning::LocalAssetInspection inspection_of(const LaunchLayout& layout) {
  provisioning::LocalAssetInspection inspection;
  // canonical throws if the file is missing, so the layout must have created the executable and
  // model before this runs.
  inspection.llama_server_path = std::filesystem::canonical(layout.exe()).string();
  inspection.llama_server_sha256 = std::string(64, 'a');
  inspection.runtime_version = std::string(kExpectedRuntimeVersion);
  inspection.available_devices = {"CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23889 MiB free)"};
  inspection.capabilities = testing::all_capabilities();
  inspection.model.model_id = "tolmak3.8-27b";
  inspection.model.external_path = std::filesystem::canonical(layout.model()).string();
  // The required host memory is this plus 2 GiB: 17923394624 + 2147483648 = 20070878272, the
  // figure expected in the resource estimate below.
  inspection.model.observed_bytes = 17'923'394'624ull;
  inspection.identity_matches = true;
  return inspection;
}

class KnownDeployment : public ::testing::Test {
 protected:
  // Members start in declaration order, so layout is built before inspection_of reads it.
  KnownDeployment() : inspection(inspection_of(layout)) {
    seams.app_data_base = layout.data_base();
    // The lambdas capture this, so each call reads the fixture's current inspection,
    // inspection_error and machine, which the tests change between calls.
    seams.inspect = [this]() -> std::expected<provisioning::LocalAssetInspection, provisioning::AssetError> {
      if (inspection_error) {
        return std::unexpected(provisioning::AssetError{.kind = provisioning::AssetError::Kind::PathUnresolvable,
                                                        .label = "vzk_secret", .error_code = ENOENT});
      }
      return inspection;
    };
    seams.probe_machine = [this] { return machine; };
    seams.port = layout.port;
  }

  // service() returns the whole probe and status() only its "status" part; both put "error "
  // before a failure text.
  std::string service() {
    auto probe = inspect_known_external_service(seams);
    return probe ? json::dump_compact(to_json(*probe)) : "error " + probe.error();
  }
  std::string status() {
    auto probe = inspect_known_external_service(seams);
    return probe ? json::dump_compact(to_json(*probe)["status"]) : "error " + probe.error();
  }

  LaunchLayout layout;
  provisioning::LocalAssetInspection inspection;
  bool inspection_error = false;
  // 64 GiB of host memory and one GPU with 20 GiB.
  MachineResources machine{64 * GiB, {20 * GiB}};
  KnownDeploymentSeams seams;
};

TEST_F(KnownDeployment, WhatServesThePort) {
  EXPECT_EQ(service(), R"({"host":"127.0.0.1","port":)" + std::to_string(layout.port) +
                           R"(,"externallyManaged":true,"status":{"status":"available"}})");
  ExternalServiceProbe fixed;
  EXPECT_EQ(json::dump_compact(to_json(fixed)),
            R"({"host":"127.0.0.1","port":18081,"externallyManaged":true,"status":{"status":"available"}})");
  {
    // With no load delay the fake answers health and models at once, and the status names the
    // process and the inspection's paths.
    layout.set_scenario(R"({"loadMs":0})");
    ServerProcess ours(layout.exe(), layout.plan.argument_vector);
    ASSERT_TRUE(ours.wait_listening(layout.port));
    EXPECT_EQ(status(), R"({"status":"compatibleExternal","process":{"pid":)" + std::to_string(ours.pid()) +
                            R"(,"executablePath":")" + inspection.llama_server_path + R"(","modelPath":")" +
                            inspection.model.external_path +
                            R"("},"health":{"state":"passed"},"models":{"endpoint":{"state":"passed"},)"
                            R"("modelIds":["tolmak3.8-27b"]}})");
  }
  {
    // A fake that is still loading listens but fails both endpoints and lists no model ids.
    layout.set_scenario(R"({"loadMs":60000})");
    ServerProcess loading(layout.exe(), layout.plan.argument_vector);
    ASSERT_TRUE(loading.wait_listening(layout.port));
    const std::string s = status();
    EXPECT_NE(s.find(R"("health":{"state":"failed"},"models":{"endpoint":{"state":"failed"},"modelIds":[]})"),
              std::string::npos)
        << s;
  }
  {
    // The same program run from its original location differs from the inspected executable path,
    // so the port counts as held by another process.
    ServerProcess other(testing::fake_server_program(), layout.plan.argument_vector);
    ASSERT_TRUE(other.wait_listening(layout.port));
    EXPECT_EQ(status(), R"({"status":"occupiedByOtherProcess"})");
  }
  // Nothing was written anywhere.
  EXPECT_FALSE(std::filesystem::exists(layout.data() / "config" / "external-service-read-only-probe.log"));
  EXPECT_FALSE(std::filesystem::exists(layout.record()));
}

TEST_F(KnownDeployment, ErrorsAndStatusesBeforeThePortIsLookedAt) {
  // An identity mismatch is a status for the probe but an error for the preview.
  const std::string mismatch = "error " + std::string(kPreviewMessages[1]);
  inspection.identity_matches = false;
  EXPECT_EQ(status(), R"({"status":"assetIdentityMismatch"})");
  EXPECT_EQ(preview_known_external_launch_plan(seams).error(), kPreviewMessages[1]);
  inspection.identity_matches = true;

  // Only kPreviewMessages[0] is expected, never the inspection error's own label or code.
  inspection_error = true;  // the inspection's own text never shows
  EXPECT_EQ(status(), "error " + std::string(kPreviewMessages[0]));
  EXPECT_EQ(preview_known_external_launch_plan(seams).error(), kPreviewMessages[0]);
  inspection_error = false;

  inspection.model.external_path = layout.data() / "m.bin";
  EXPECT_EQ(status(), "error " + std::string(kPreviewMessages[2]));
  // Resetting through inspection_of undoes every change made above in one step.
  inspection = inspection_of(layout);
  inspection.capabilities.supports_metrics = false;
  EXPECT_EQ(status(), "error " + std::string(kPreviewMessages[3]));
  EXPECT_EQ(preview_known_external_launch_plan(seams).error(), kPreviewMessages[3]);
  inspection = inspection_of(layout);

  // A file or a folder where the probe's record would stand.
  const auto probe_record = layout.data() / "config" / "external-service-read-only-probe.json";
  // Something already standing at the record path fails the probe with kPreviewMessages[4] while
  // the preview still succeeds; an existing file is left unchanged.
  std::filesystem::create_directories(probe_record);
  EXPECT_EQ(status(), "error " + std::string(kPreviewMessages[4]));
  EXPECT_TRUE(preview_known_external_launch_plan(seams));
  std::filesystem::remove(probe_record);
  std::ofstream(probe_record) << "{}";
  EXPECT_EQ(status(), "error " + std::string(kPreviewMessages[4]));
  EXPECT_EQ(testing::read_text(probe_record), "{}");

  // A relative data base also gives kPreviewMessages[4].
  seams.app_data_base = platform::testing::fixed_data_base("relative");
  EXPECT_EQ(status(), "error " + std::string(kPreviewMessages[4]));
}

TEST_F(KnownDeployment, PreviewNoticesAndReasons) {
  // 17923394624 + 2147483648 = 20070878272 bytes; the low-memory case uses one byte less.
  const std::uint64_t required = inspection.model.observed_bytes + 2 * GiB;
  struct Case {
    const char* name;
    std::uint64_t memory;
    std::vector<std::uint64_t> vram;
    std::vector<std::string> devices;
    std::string_view notice;
    std::string_view reason;
    bool gpu_backend;
  } cases[] = {
      {"low memory", required - 1, {20 * GiB}, {"CUDA0: x"}, kNoticeLowMemory, kReasonHostMemory, true},
      {"no gpu backend", required, {20 * GiB}, {"(none)"}, kNoticeNoGpu, kReasonNoGpuRuntime, false},
      {"vram unknown", required, {}, {"CUDA0: x"}, kNoticeGpuUnmeasured, kReasonVramUnknown, true},
      {"no layer estimate", required, {8 * GiB, 20 * GiB}, {"CUDA0: x"}, kNoticeGpuUnmeasured, kReasonNoLayerEstimate,
       true},
  };
  // Every case is expected to block the start and keep 999 recommended layers. Available VRAM is
  // nullopt with no GPU list, and 20 GiB both with one 20 GiB GPU and with GPUs of 8 and 20 GiB.
  for (const auto& c : cases) {
    inspection.available_devices = c.devices;
    machine = {c.memory, c.vram};
    auto preview = preview_known_external_launch_plan(seams);
    ASSERT_TRUE(preview) << c.name;
    EXPECT_EQ(preview->notice, c.notice) << c.name;
    EXPECT_EQ(preview->resource_assessment.reason, std::string(c.reason)) << c.name;
    EXPECT_FALSE(preview->resource_assessment.can_start) << c.name;
    EXPECT_EQ(preview->resource_assessment.recommended_gpu_layers, 999u) << c.name;
    EXPECT_EQ(preview->runtime_reports_gpu_backend, c.gpu_backend) << c.name;
    EXPECT_EQ(preview->available_vram_bytes,
              c.vram.empty() ? std::nullopt : std::optional<std::uint64_t>(20 * GiB))
        << c.name;
    EXPECT_EQ(preview->plan.argument_vector, layout.plan.argument_vector) << c.name;
  }
  // This uses the last case's state. The full-GPU requirement is kMax and the per-layer cost 0,
  // meaning no layer estimate, which is why that case reports kReasonNoLayerEstimate.
  const auto written = to_json(*preview_known_external_launch_plan(seams));
  EXPECT_EQ(json::dump_compact(written["resourceEstimate"]),
            R"({"requiredHostMemoryBytes":20070878272,"requiredFullGpuVramBytes":18446744073709551615,)"
            R"("perGpuLayerVramBytes":0})");
  // 20 GiB is 21474836480 bytes.
  EXPECT_EQ(written["availableVramBytes"].dump(), "21474836480");

  // Within 2 GiB of the top the requirement saturates instead of wrapping.
  inspection.model.observed_bytes = kMax - 2 * GiB + 1;
  machine = {kMax, {20 * GiB}};
  auto saturated = preview_known_external_launch_plan(seams);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->resource_estimate.required_host_memory_bytes, kMax);
  EXPECT_EQ(saturated->resource_assessment.reason, std::string(kReasonNoLayerEstimate));
}

TEST(AssessLaunchResources, RulesInOrder) {
  // The fields are host memory 10, full-GPU VRAM 100 and 7 per layer, in the same order as the
  // resource estimate's JSON keys.
  const ResourceEstimate layered{10, 100, 7};
  struct Case {
    std::uint64_t memory;
    bool any_vram;
    std::uint64_t vram;
    bool gpu;
    std::uint32_t layers;
    ResourceEstimate estimate;
    OffloadBackend backend;
    std::uint32_t recommended;
    bool can_start;
    std::optional<std::string_view> reason;
  } cases[] = {
      {9, true, 1000, true, 40, layered, OffloadBackend::Gpu, 40, false, kReasonHostMemory},
      {10, true, 1000, false, 40, layered, OffloadBackend::Gpu, 40, false, kReasonNoGpuRuntime},
      {10, true, 1000, true, 0, layered, OffloadBackend::Gpu, 0, false, kReasonNoGpuRuntime},
      {10, false, 1000, true, 40, layered, OffloadBackend::Gpu, 40, false, kReasonVramUnknown},
      {10, true, 100, true, 40, layered, OffloadBackend::Gpu, 40, true, std::nullopt},
      {10, true, 99, true, 40, {10, 100, 0}, OffloadBackend::Gpu, 40, false, kReasonNoLayerEstimate},
      {10, true, 6, true, 40, layered, OffloadBackend::Gpu, 0, false, kReasonNoLayerFits},
      {10, true, 99, true, 40, layered, OffloadBackend::Hybrid, 14, true, kReasonHybrid},
      {10, true, 99, true, 3, layered, OffloadBackend::Hybrid, 3, true, kReasonHybrid},
      {10, true, kMax - 1, true, 40, {10, kMax, 1}, OffloadBackend::Hybrid, 40, true, kReasonHybrid},
  };
  for (const auto& c : cases) {
    const auto a = assess_launch_resources(c.memory, c.any_vram, c.vram, c.gpu, c.layers, c.estimate);
    EXPECT_EQ(a.backend, c.backend);
    EXPECT_EQ(a.recommended_gpu_layers, c.recommended);
    EXPECT_EQ(a.can_start, c.can_start);
    EXPECT_EQ(a.reason, c.reason ? std::optional<std::string>(*c.reason) : std::nullopt);
  }
}

}  // namespace
}  // namespace tolmak::supervision
