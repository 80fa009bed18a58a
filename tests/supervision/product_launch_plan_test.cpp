/*
 * Exercises plan_known_runtime_launch, which turns a provisioning configuration, supervision
 * settings and a machine probe into either a LaunchPlan or a RecoveryBlockedReason, and the
 * narrower passes_identity_gate check on an asset inspection. The ProductPlan fixture builds a
 * private data directory holding a runtime copied from the test server program and a small model
 * file. It then tunes the configuration so that the runtime digest, the model size and the legacy
 * root all match that layout, and so that the machine has exactly the memory required. Each test
 * changes one thing from that baseline and checks whether a plan results and, if not, which reason
 * is given.
 */
#include "supervision/product_launch_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/support/fixed_data_base.hpp"
#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/gguf_builder.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"
#include "supervision/support/fake_server_process.hpp"

namespace tolmak::supervision {
namespace {

using Reason = RecoveryBlockedReason;
using namespace std::chrono_literals;

// Builds a small GGUF image in memory. SetUp uses its byte count as the expected artifact size, so
// every model file written for a passing plan must come from this same call.
std::string tiny_model() {
  provisioning::testing::GgufBuilder b;
  b.header(1, 2).kv_string("general.architecture", "tolmak35").kv_u32("general.file_type", 14).tensor("w", {6, 7}, 12);
  return b.bytes();
}

// An installed layout under a private data directory: the stand-in server
// as the runtime (its digest is the released one) and a small model that the
// configuration knows; a machine with enough memory and video memory.
class ProductPlan : public ::testing::Test {
 public:
  void SetUp() override {
    // GatesInOrder calls SetUp again for each case in the same temp directory. Clearing what an
    // earlier run left is needed because copy_file with default options fails on an existing
    // runtime, and a stale scenario would leak into the next case.
    for (const char* name : {"data", "legacy", "scenario.json"}) std::filesystem::remove_all(dir.path() / name);
    env.set("TOLMAK_FAKE_LLAMA_SCENARIO", std::nullopt);
    std::filesystem::create_directories(runtime().parent_path());
    std::filesystem::copy_file(testing::fake_server_program(), runtime());
    provisioning::testing::write_file(managed_model(), tiny_model());
    config = provisioning::testing::release_like_config();
    // The expected digest is taken from the copied runtime itself, so the digest gate passes by
    // default; tests break it by overwriting this string.
    config.llama_server_sha256 = *provisioning::sha256_file_hex(runtime());
    // The manifest size must equal the file written above, or the plan is refused with
    // SafetyCheckFailed, as the "model of another size" case shows.
    config.manifest.model.artifact.bytes = tiny_model().size();
    config.manifest.model.expected_parameter_count = 42;
    provisioning::set_legacy_root(config, (dir.path() / "legacy").string());
    config.probe_timeout = 5s;
    config.app_data_base = platform::testing::fixed_data_base(dir.path() / "data");
    // Memory and video memory sit exactly at the lowest passing values: GatesInOrder shows that
    // one byte less of either yields InsufficientMemory.
    machine = {7'516'192'768, {19'864'223'744}};
  }

  std::filesystem::path data() const { return dir.path() / "data" / "TolmakLocalGateway"; }
  std::filesystem::path runtime() const { return data() / "runtime" / "b10448-cuda12.4" / "llama-server.exe"; }
  std::filesystem::path managed_model() const {
    return data() / "models" / "tolmak3.8-27b" / "Tolmak3.8-27B-UD-Q4_K_XL.gguf";
  }
  // Same relative layout under the legacy root set in SetUp. The planner falls back to it when the
  // managed model is absent or is a directory.
  std::filesystem::path legacy_model() const {
    return dir.path() / "legacy" / "tolmak3.8-27b" / "Tolmak3.8-27B-UD-Q4_K_XL.gguf";
  }

  // Points the test server program at a JSON scenario through an environment variable; SetUp
  // clears that variable so each case starts without one.
  void scenario(const std::string& json) {
    testing::write_scenario(dir.path() / "scenario.json", json);
    env.set("TOLMAK_FAKE_LLAMA_SCENARIO", (dir.path() / "scenario.json").string());
  }

  std::expected<LaunchPlan, Reason> plan() {
    // Port 28431 appears verbatim in the expected argument vector. The probe lambda captures this,
    // so edits to machine made after SetUp reach the planner.
    return plan_known_runtime_launch(config, SupervisionSettings{28431, 5000ms}, [this] { return machine; });
  }

  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  provisioning::ProvisioningConfig config;
  MachineResources machine;
};

TEST_F(ProductPlan, TheProductVector) {
  auto p = plan();
  ASSERT_TRUE(p) << static_cast<int>(p.error());
  const std::string model = std::filesystem::canonical(managed_model()).string();
  // Compared element by element, so the order of flags is part of the contract. Both the model
  // path and the executable path are canonicalised.
  const std::vector<std::string> expected = {
      "--model", model, "--host", "127.0.0.1", "--port", "28431", "--alias", "tolmak3.8-27b", "--ctx-size", "0",
      "--parallel", "2", "--gpu-layers", "999", "--cache-type-k", "q4_0", "--cache-type-v", "q4_0", "--fit", "on",
      "--fit-ctx", "8192", "--jinja", "--flash-attn", "on", "--metrics"};
  EXPECT_EQ(p->argument_vector, expected);
  EXPECT_EQ(p->executable_path, std::filesystem::canonical(runtime()));
}

TEST_F(ProductPlan, GatesInOrder) {
  using Edit = void (*)(ProductPlan&);
  struct Case {
    const char* name;
    Edit edit;
    std::optional<Reason> expected;  // nullopt: a plan
  };
  // Each case starts from a fresh SetUp and changes one thing; nullopt expects a plan. Together
  // they cover digest case, version text (a trailing space is trimmed, the build number must
  // match), UTF-8, listed devices, required help flags, memory floors, the largest card, model
  // size, runtime presence and a relative data base.
  const Case cases[] = {
      {"digest in upper case", [](ProductPlan& t) {
         for (char& c : t.config.llama_server_sha256) c = static_cast<char>(std::toupper(c));
       }, std::nullopt},
      {"another digest", [](ProductPlan& t) { t.config.llama_server_sha256 = std::string(64, 'a'); }, Reason::SafetyCheckFailed},
      {"version with trailing space, trimmed by the inspection",
       [](ProductPlan& t) { t.scenario(R"j({"versionText":"version: 0.1.0-dev (build 10448, commit ad1de39e0) "})j"); },
       std::nullopt},
      {"another build", [](ProductPlan& t) { t.scenario(R"j({"versionText":"version: 0.1.0-dev (build 10449, commit ad1de39e0)"})j"); },
       Reason::SafetyCheckFailed},
      {"empty version", [](ProductPlan& t) { t.scenario(R"j({"versionText":""})j"); }, Reason::SafetyCheckFailed},
      {"version not UTF-8", [](ProductPlan& t) { t.scenario(R"j({"versionHex":"76657273696f6eff"})j"); }, Reason::SafetyCheckFailed},
      {"(none) devices", [](ProductPlan& t) { t.scenario(R"j({"devices":["  (none)", " "]})j"); }, Reason::SafetyCheckFailed},
      {"help without --gpu-layers", [](ProductPlan& t) { t.scenario(R"j({"helpOmit":["--gpu-layers"]})j"); }, Reason::SafetyCheckFailed},
      {"help without --metrics", [](ProductPlan& t) { t.scenario(R"j({"helpOmit":["--metrics"]})j"); }, Reason::SafetyCheckFailed},
      {"memory 7,516,192,767", [](ProductPlan& t) { t.machine.available_memory_bytes = 7'516'192'767; }, Reason::InsufficientMemory},
      {"video memory 19,864,223,743", [](ProductPlan& t) { t.machine.free_vram_bytes = {19'864'223'743}; }, Reason::InsufficientMemory},
      {"largest card counts", [](ProductPlan& t) { t.machine.free_vram_bytes = {1, 19'864'223'744, 5}; }, std::nullopt},
      {"no free figure", [](ProductPlan& t) { t.machine.free_vram_bytes = {}; }, Reason::InsufficientMemory},
      {"both low", [](ProductPlan& t) { t.machine = {1, {}}; }, Reason::InsufficientMemory},
      {"model of another size", [](ProductPlan& t) { t.config.manifest.model.artifact.bytes += 1; }, Reason::SafetyCheckFailed},
      {"no runtime", [](ProductPlan& t) { std::filesystem::remove(t.runtime()); }, Reason::SafetyCheckFailed},
      {"no data directory", [](ProductPlan& t) {
         t.config.app_data_base = platform::testing::fixed_data_base("relative");
       }, Reason::SafetyCheckFailed},
  };
  for (const Case& c : cases) {
    // Called by hand because all cases run inside one test; it undoes whatever the previous case
    // edited.
    SetUp();
    c.edit(*this);
    auto p = plan();
    if (c.expected) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), *c.expected) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so p.error() is read
      // only when p actually holds an error.
      EXPECT_TRUE(p) << c.name << ": " << static_cast<int>(p.error());
    }
  }
}

TEST_F(ProductPlan, ARuntimeOfAnotherDigestIsNeverRun) {
  // The scenario makes every start of the server program append to starts.log. With a wrong digest
  // the plan must fail before the runtime is run at all, so the file must never appear.
  scenario(R"({"startLog":")" + (dir.path() / "starts.log").string() + R"("})");
  config.llama_server_sha256 = std::string(64, '0');
  EXPECT_EQ(plan().error(), Reason::SafetyCheckFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "starts.log"));
}

// Both models start out absent, which refuses the plan. Once the legacy copy exists it is chosen,
// and a directory created at the managed path does not displace it.
TEST_F(ProductPlan, LegacyModelWhenTheManagedOneIsMissingOrAFolder) {
  std::filesystem::remove(managed_model());
  EXPECT_EQ(plan().error(), Reason::SafetyCheckFailed);  // the legacy model is absent too
  provisioning::testing::write_file(legacy_model(), tiny_model());
  auto p = plan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model_path, std::filesystem::canonical(legacy_model()));
  std::filesystem::create_directories(managed_model());
  p = plan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model_path, std::filesystem::canonical(legacy_model()));
}

// The inspected digest matches an expected digest that differs only in letter case. A 63-character
// expected digest and identity_matches set to false are each refused.
TEST(ProductIdentityGate, ExactVersionLine) {
  provisioning::LocalAssetInspection inspection;
  inspection.llama_server_sha256 = std::string(64, 'a');
  inspection.runtime_version = std::string(kExpectedRuntimeVersion);
  inspection.identity_matches = true;
  inspection.capabilities.supports_gpu_layers = true;
  inspection.available_devices = {"CUDA0: card"};
  EXPECT_TRUE(passes_identity_gate(inspection, std::string(64, 'A')));
  // Unlike the planner, which trims the inspected version, the gate itself rejects a version with
  // a trailing space.
  inspection.runtime_version += ' ';
  EXPECT_FALSE(passes_identity_gate(inspection, std::string(64, 'a')));
  inspection.runtime_version = std::string(kExpectedRuntimeVersion);
  EXPECT_FALSE(passes_identity_gate(inspection, std::string(63, 'a')));
  inspection.identity_matches = false;
  EXPECT_FALSE(passes_identity_gate(inspection, std::string(64, 'a')));
}

}  // namespace
}  // namespace tolmak::supervision
