#include "supervision/launch_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/support/temp_dir.hpp"
#include "supervision/support/launch_fixtures.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

using testing::all_capabilities;

LaunchRequest product_request() { return testing::product_request("/opt/rt/llama-server.exe", "/opt/models/m.gguf"); }

TEST(LaunchPlan, ProductRequestGivesTheFullVector) {
  auto plan = plan_launch(product_request());
  ASSERT_TRUE(plan);
  const std::vector<std::string> expected = {
      "--model", "/opt/models/m.gguf", "--host", "127.0.0.1", "--port", "18081", "--alias", "tolmak3.8-27b",
      "--ctx-size", "0", "--parallel", "2", "--gpu-layers", "999", "--cache-type-k", "q4_0", "--cache-type-v",
      "q4_0", "--fit", "on", "--fit-ctx", "8192", "--jinja", "--flash-attn", "on", "--metrics"};
  EXPECT_EQ(plan->argument_vector, expected);
  const std::string json_text = json::dump_compact(to_json(*plan));
  EXPECT_EQ(json_text.substr(json_text.find("\"modelPath\"")),
            R"("modelPath":"/opt/models/m.gguf","host":"127.0.0.1","port":18081,"alias":"tolmak3.8-27b",)"
            R"("contextSize":0,"usesFit":true,"fitMinimumContextSize":8192,"parallelSlots":2,"gpuLayers":999,)"
            R"("usesJinja":true,"usesFlashAttention":true,"disablesWebui":false,"usesMetrics":true,)"
            R"("cacheTypeK":"q4_0","cacheTypeV":"q4_0"})");
}

TEST(LaunchPlan, RequestRefusalsInOrder) {
  using Edit = void (*)(LaunchRequest&);
  struct Case {
    const char* name;
    Edit edit;
    K kind;
    std::string text;
    std::uint64_t value = 0;
  };
  const Case cases[] = {
      {"localhost", [](LaunchRequest& r) { r.host = "localhost"; }, K::HostNotLoopback, "localhost"},
      {"trailing space", [](LaunchRequest& r) { r.host = "127.0.0.1 "; }, K::HostNotLoopback, "127.0.0.1 "},
      {"empty host before port", [](LaunchRequest& r) { r.host = "", r.port = 0; }, K::HostNotLoopback, ""},
      {"18080", [](LaunchRequest& r) { r.port = 18080; }, K::ReservedPort, "", 18080},
      {"port 0", [](LaunchRequest& r) { r.port = 0; }, K::ZeroPortOrProcessId, ""},
      {"alias empty", [](LaunchRequest& r) { r.alias = ""; }, K::InvalidAliasOrParallelSlots, ""},
      {"alias 129", [](LaunchRequest& r) { r.alias = std::string(129, 'a'); }, K::InvalidAliasOrParallelSlots, ""},
      {"alias slash", [](LaunchRequest& r) { r.alias = "a/b"; }, K::InvalidAliasOrParallelSlots, ""},
      {"alias colon", [](LaunchRequest& r) { r.alias = "a:b"; }, K::InvalidAliasOrParallelSlots, ""},
      {"alias space", [](LaunchRequest& r) { r.alias = "a b"; }, K::InvalidAliasOrParallelSlots, ""},
      {"ctx 8191", [](LaunchRequest& r) { r.context_size = 8191; }, K::ContextTooSmall, "", 8191},
      {"ctx before slots", [](LaunchRequest& r) { r.context_size = 1, r.parallel_slots = 0; }, K::ContextTooSmall, "", 1},
      {"slots 0", [](LaunchRequest& r) { r.parallel_slots = 0; }, K::InvalidAliasOrParallelSlots, ""},
      {"no host", [](LaunchRequest& r) { r.capabilities.supports_host = false; }, K::UnsupportedOption, "--host"},
      {"no port", [](LaunchRequest& r) { r.capabilities.supports_port = false; }, K::UnsupportedOption, "--port"},
      {"no alias", [](LaunchRequest& r) { r.capabilities.supports_alias = false; }, K::UnsupportedOption, "--alias"},
      {"no ctx", [](LaunchRequest& r) { r.capabilities.supports_context = false; }, K::UnsupportedOption, "--ctx-size"},
      {"no context source", [](LaunchRequest& r) { r.uses_fit = false; }, K::NoContextSource, ""},
      {"fit minimum 0", [](LaunchRequest& r) { r.fit_minimum_context_size = 0; }, K::ContextTooSmall, "", 0},
      {"fit minimum 8191", [](LaunchRequest& r) { r.fit_minimum_context_size = 8191; }, K::ContextTooSmall, "", 8191},
      {"no fit", [](LaunchRequest& r) { r.capabilities.supports_fit = false; }, K::UnsupportedOption, "--fit"},
      {"no fit ctx", [](LaunchRequest& r) { r.capabilities.supports_fit_context = false; }, K::UnsupportedOption, "--fit-ctx"},
      {"no parallel", [](LaunchRequest& r) { r.capabilities.supports_parallel = false; }, K::UnsupportedOption, "--parallel"},
      {"0 layers", [](LaunchRequest& r) { r.gpu_layers = 0; }, K::ZeroGpuLayers, ""},
      {"no layers", [](LaunchRequest& r) { r.capabilities.supports_gpu_layers = false; }, K::UnsupportedOption, "--gpu-layers"},
      {"no jinja", [](LaunchRequest& r) { r.capabilities.supports_jinja = false; }, K::UnsupportedOption, "--jinja"},
      {"no flash", [](LaunchRequest& r) { r.capabilities.supports_flash_attention = false; }, K::UnsupportedOption, "--flash-attn"},
      {"no webui", [](LaunchRequest& r) { r.disables_webui = true, r.capabilities.supports_no_webui = false; }, K::UnsupportedOption, "--no-webui"},
      {"no metrics", [](LaunchRequest& r) { r.capabilities.supports_metrics = false; }, K::UnsupportedOption, "--metrics"},
      {"no cache k", [](LaunchRequest& r) { r.capabilities.supports_cache_type_k = false; }, K::UnsupportedOption, "--cache-type-k"},
      {"no cache v", [](LaunchRequest& r) { r.capabilities.supports_cache_type_v = false; }, K::UnsupportedOption, "--cache-type-v"},
  };
  for (const Case& c : cases) {
    LaunchRequest r = product_request();
    c.edit(r);
    auto plan = plan_launch(std::move(r));
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind, c.kind) << c.name << ": " << kind_name(plan.error().kind);
    EXPECT_EQ(plan.error().text, c.text) << c.name;
    EXPECT_EQ(plan.error().value, c.value) << c.name;
  }
}

TEST(LaunchPlan, AcceptedEdgesAndSwitchesThatAreOff) {
  using Edit = void (*)(LaunchRequest&);
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> tail;  // the vector from "--ctx-size" on
  };
  const Case cases[] = {
      {"alias 128 and ctx 8192 without fit",
       [](LaunchRequest& r) {
         r.alias = std::string(128, 'x');
         r.context_size = 8192, r.uses_fit = false, r.capabilities.supports_fit = false;
       },
       {"--ctx-size", "8192", "--parallel", "2", "--gpu-layers", "999", "--cache-type-k", "q4_0", "--cache-type-v", "q4_0",
        "--jinja", "--flash-attn", "on", "--metrics"}},
      {"switches off need no capability",
       [](LaunchRequest& r) {
         r.uses_jinja = r.uses_flash_attention = r.uses_metrics = false;
         r.cache_type_k = KvCacheType::F16, r.cache_type_v = KvCacheType::Q8_0;
         r.capabilities.supports_jinja = r.capabilities.supports_flash_attention = r.capabilities.supports_no_webui =
             r.capabilities.supports_metrics = r.capabilities.supports_cache_type_k = false;
       },
       {"--ctx-size", "0", "--parallel", "2", "--gpu-layers", "999", "--cache-type-v", "q8_0", "--fit", "on", "--fit-ctx",
        "8192"}},
      {"no-webui when asked",
       [](LaunchRequest& r) { r.disables_webui = true, r.uses_metrics = false; },
       {"--ctx-size", "0", "--parallel", "2", "--gpu-layers", "999", "--cache-type-k", "q4_0", "--cache-type-v", "q4_0",
        "--fit", "on", "--fit-ctx", "8192", "--jinja", "--flash-attn", "on", "--no-webui"}},
  };
  for (const Case& c : cases) {
    LaunchRequest r = product_request();
    c.edit(r);
    auto plan = plan_launch(std::move(r));
    ASSERT_TRUE(plan) << c.name << ": " << kind_name(plan.error().kind);
    const std::vector<std::string> tail(plan->argument_vector.begin() + 8, plan->argument_vector.end());
    EXPECT_EQ(tail, c.tail) << c.name;
  }
}

TEST(LaunchPlan, ArgumentVectorWritesGpuLayersOnlyWhenSet) {
  auto plan = plan_launch(product_request());
  ASSERT_TRUE(plan);
  LaunchPlan copy = *plan;
  copy.gpu_layers = 0;
  auto args = write_launch_argument_vector("/m/\xff.gguf", copy);
  EXPECT_EQ(args[1], "/m/\xEF\xBF\xBD.gguf");  // not UTF-8: shown with U+FFFD
  EXPECT_EQ(std::find(args.begin(), args.end(), "--gpu-layers"), args.end());
}

TEST(LaunchPlan, PathRules) {
  struct Case {
    std::filesystem::path executable, model;
    K kind;
    std::string label;
  };
  const Case cases[] = {
      {"", "/m/x.gguf", K::PathEmpty, "llama-server executable"},
      {"rt/llama-server.exe", "/m/x.gguf", K::PathNotAbsolute, "llama-server executable"},
      {"/rt/../llama-server.exe", "/m/x.gguf", K::PathHasParentComponent, "llama-server executable"},
      {"/rt/llama-server.exe", "", K::PathEmpty, "GGUF model"},
      {"/rt/llama-server.exe", "/m/../x.gguf", K::PathHasParentComponent, "GGUF model"},
      {"/rt/llama-server", "/m/x.gguf", K::UnexpectedFileName, "llama-server executable"},
      {"/rt/llama-server.exe.bak", "/m/x.gguf", K::UnexpectedFileName, "llama-server executable"},
      {"/rt/llama-server.exe", "/m/x.bin", K::UnexpectedFileName, "GGUF model"},
      {"/rt/llama-server.exe", "/m/.gguf", K::UnexpectedFileName, "GGUF model"},
  };
  for (const Case& c : cases) {
    auto paths = validate_launch_paths(c.executable, c.model);
    ASSERT_FALSE(paths) << c.executable << " " << c.model;
    EXPECT_EQ(paths.error().kind, c.kind) << c.executable << " " << c.model;
    EXPECT_EQ(paths.error().text, c.label);
  }
  EXPECT_TRUE(validate_launch_paths("/rt/LLAMA-Server.EXE", "/m/x.GGUF"));
}

TEST(LaunchPlan, PortBinding) {
  EXPECT_EQ(validate_port_binding("127.0.0.1", 18080).error().kind, K::ReservedPort);
  EXPECT_EQ(validate_port_binding("127.0.0.1", 0).error().kind, K::ZeroPortOrProcessId);
  EXPECT_EQ(validate_port_binding("::1", 18081).error().kind, K::HostNotLoopback);
  EXPECT_EQ(*validate_port_binding("127.0.0.1", 18082), (PortBinding{"127.0.0.1", 18082}));
}

class StoredPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"rt", "link.gguf", "m.gguf", "n.gguf"}) std::filesystem::remove_all(dir.path() / name);
    std::filesystem::create_directories(dir.path() / "rt");
    std::ofstream(dir.path() / "rt" / "llama-server.exe") << "x";
    std::ofstream(dir.path() / "m.gguf") << "x";
    std::filesystem::create_symlink(dir.path() / "m.gguf", dir.path() / "link.gguf");
    LaunchRequest r = product_request();
    r.executable = dir.path() / "rt" / "llama-server.exe";
    r.model = dir.path() / "link.gguf";
    plan = *plan_launch(std::move(r));
  }
  platform::testing::TempDir dir;
  LaunchPlan plan;
};

TEST_F(StoredPlan, RecheckCanonicalisesAndRebuilds) {
  auto checked = build_launch_plan(plan);
  ASSERT_TRUE(checked) << kind_name(checked.error().kind);
  const auto real = std::filesystem::canonical(dir.path() / "m.gguf");
  EXPECT_EQ(checked->model_path, real);
  EXPECT_EQ(checked->argument_vector[1], real.string());
}

TEST_F(StoredPlan, EditedOrMovedPlansAreRefused) {
  using Edit = void (*)(LaunchPlan&, const std::filesystem::path&);
  struct Case {
    const char* name;
    Edit edit;
    K kind;
  };
  const Case cases[] = {
      {"element changed", [](LaunchPlan& p, auto&) { p.argument_vector[5] = "18082"; }, K::ArgumentVectorMismatch},
      {"element added", [](LaunchPlan& p, auto&) { p.argument_vector.push_back("--no-webui"); }, K::ArgumentVectorMismatch},
      {"element removed", [](LaunchPlan& p, auto&) { p.argument_vector.pop_back(); }, K::ArgumentVectorMismatch},
      {"model moved", [](LaunchPlan&, auto& d) { std::filesystem::rename(d / "m.gguf", d / "n.gguf"); }, K::CanonicalizeFailed},
      {"model is a folder", [](LaunchPlan& p, auto& d) { p.model_path = d / "rt"; }, K::NotARegularFile},
      {"sizes", [](LaunchPlan& p, auto&) { p.uses_fit = false; }, K::InvalidPlanSizes},
      {"slots", [](LaunchPlan& p, auto&) { p.parallel_slots = 0; }, K::InvalidPlanSizes},
      {"alias", [](LaunchPlan& p, auto&) { p.alias = "a b"; }, K::InvalidAliasOrParallelSlots},
      {"relative", [](LaunchPlan& p, auto&) { p.executable_path = "rt/llama-server.exe"; }, K::PathNotAbsolute},
  };
  for (const Case& c : cases) {
    SetUp();
    LaunchPlan edited = plan;
    c.edit(edited, dir.path());
    auto checked = build_launch_plan(edited);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind, c.kind) << c.name << ": " << kind_name(checked.error().kind);
  }
}

TEST(LaunchPlan, CanonicalizeChecksShapeBeforeTheFileSystem) {
  platform::testing::TempDir dir;
  EXPECT_EQ(canonicalize_checked_path(dir.path() / "missing" / ".." / "x", "GGUF model").error().kind,
            K::PathHasParentComponent);
  EXPECT_EQ(canonicalize_checked_path(dir.path() / "missing", "GGUF model").error().kind, K::CanonicalizeFailed);
  EXPECT_EQ(canonicalize_checked_path(dir.path(), "GGUF model").error().kind, K::NotARegularFile);
}

TEST(LaunchPlan, GpuBackendFromDevices) {
  struct Case {
    bool flag;
    std::vector<std::string> devices;
    bool expected;
  };
  const Case cases[] = {
      {true, {"  CUDA0: RTX (24 GiB)"}, true},
      {false, {"CUDA0: RTX"}, false},
      {true, {}, false},
      {true, {"(none)", "  ", " (NONE) "}, false},
      {true, {"(none)", "Vulkan0"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_reports_gpu_backend(c.flag, c.devices), c.expected);
}

}  // namespace
}  // namespace tolmak::supervision
