/*
 * Checks local asset inspection, which validates an absolute llama-server.exe path and a GGUF
 * model path, runs the server with --version, --help and --list-devices, and reports the results
 * next to what the configured manifest expects. The InspectionTest fixture places an executable
 * shell script and a tiny GGUF file under a canonicalised temporary root, so the paths in the
 * reports can be compared as strings. The tests cover the JSON report, path rules, how probe
 * output and failures are handled, and the choice between installed and legacy files for the known
 * pair. A last group tests the two line parsers directly.
 */
#include "provisioning/inspection.hpp"

#include <gtest/gtest.h>

#include "platform/support/fixed_data_base.hpp"
#include "platform/support/temp_dir.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/gguf_builder.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

using namespace std::chrono_literals;

// Each constant is a shell command spliced into one branch of the script's case statement.
constexpr std::string_view kVersion = "printf 'version: 10448 (ad1de39e0)\\nbuilt with cc\\n'";
// The `--` keeps printf from reading the first help line as an option; only options listed here
// should show up as supported capabilities.
constexpr std::string_view kHelp = "printf -- '--host HOST\\n--port PORT\\n--jinja\\n--gpu-layers N\\n--fit-ctx N\\n--metrics\\n'";
// The CR before one line break and the leading tab exercise trimming; the header line must not
// appear as a device.
constexpr std::string_view kDevices = "printf 'Available devices:\\n  CUDA0: NVIDIA RTX (24000 MiB)\\r\\n\\tCUDA1: other\\n'";

// A stand-in server: a shell script answering each of the three queries.
std::string server_script(std::string_view version, std::string_view help, std::string_view devices) {
  // Any argument other than the three queries exits with status 9.
  return "#!/bin/sh\ncase \"$1\" in\n  --version) " + std::string(version) + " ;;\n  --help) " + std::string(help) +
         " ;;\n  --list-devices) " + std::string(devices) + " ;;\n  *) exit 9 ;;\nesac\n";
}

std::string tiny_model() {
  testing::GgufBuilder b;
  // One tensor of 6*7 = 42 parameters, with file type 14.
  b.header(1, 2).kv_string("general.architecture", "tolmak35").kv_u32("general.file_type", 14).tensor("w", {6, 7}, 12);
  return b.bytes();
}

class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalised so that the paths built from root_ match the resolved paths that the report
    // contains.
    root_ = std::filesystem::canonical(dir_.path());
    config_ = testing::release_like_config();
    // Probes run real processes, so the timeout is set here rather than taken from the
    // release-like config.
    config_.probe_timeout = 5s;
    testing::write_file(server(), server_script(kVersion, kHelp, kDevices), 0755);
    testing::write_file(model(), tiny_model());
  }
  std::filesystem::path server() const { return root_ / "bin" / "llama-server.exe"; }
  std::filesystem::path model() const { return root_ / "m" / "tiny.gguf"; }
  std::string inspect(const std::filesystem::path& s, const std::filesystem::path& m) {
    auto r = inspect_local_assets(config_, {s.string(), m.string()});
    return r ? json::dump_compact(to_json(*r)) : describe(r.error());
  }
  // The known model as the tiny fixture, so the identity can match.
  void expect_tiny_model() {
    // Makes the manifest's size and parameter count agree with the fixture, so identity can match;
    // the architecture and quantization already agree.
    config_.manifest.model.artifact.bytes = tiny_model().size();
    config_.manifest.model.expected_parameter_count = 42;
  }

  platform::testing::TempDir dir_;
  std::filesystem::path root_;
  ProvisioningConfig config_;
};

TEST_F(InspectionTest, ReportsThePairInDeclaredOrder) {
  expect_tiny_model();
  // The report carries the executable's SHA-256, so the expected JSON is built from the digest of
  // the script actually written.
  const std::string digest = *sha256_file_hex(server());
  // Capabilities come only from the help text: host, port, fit-ctx, gpu-layers, jinja and metrics
  // are true, and supportsFit stays false even though --fit-ctx is listed.
  EXPECT_EQ(inspect(server(), model()),
            "{\"llamaServerPath\":\"" + server().string() + "\",\"llamaServerSha256\":\"" + digest +
                "\",\"runtimeVersion\":\"version: 10448 (ad1de39e0)\","
                "\"availableDevices\":[\"CUDA0: NVIDIA RTX (24000 MiB)\",\"CUDA1: other\"],"
                "\"capabilities\":{\"supportsHost\":true,\"supportsPort\":true,\"supportsAlias\":false,"
                "\"supportsContext\":false,\"supportsFit\":false,\"supportsFitContext\":true,\"supportsParallel\":false,"
                "\"supportsGpuLayers\":true,\"supportsJinja\":true,\"supportsFlashAttention\":false,"
                "\"supportsNoWebui\":false,\"supportsMetrics\":true,\"supportsCacheTypeK\":false,"
                "\"supportsCacheTypeV\":false},"
                "\"model\":{\"schemaVersion\":1,\"modelId\":\"tolmak3.8-27b\","
                "\"displayName\":\"Tolmak3.8-27B-UD-Q4_K_XL.gguf\",\"externalPath\":\"" + model().string() +
                "\",\"ownership\":\"external-read-only\",\"expectedBytes\":" + std::to_string(tiny_model().size()) +
                ",\"observedBytes\":" + std::to_string(tiny_model().size()) +
                ",\"expectedArchitecture\":\"tolmak35\",\"observedArchitecture\":\"tolmak35\","
                "\"expectedParameterCount\":42,\"observedParameterCount\":42,"
                "\"expectedQuantization\":\"Q4_K - Small\",\"observedQuantization\":\"Q4_K - Small\","
                "\"sha256\":null,\"sha256Verification\":\"pending-local-hash\",\"sourceRepository\":null,"
                "\"license\":null},\"identityMatches\":true,\"externallyManaged\":true}");

  // One byte short of the known size: reported, not refused.
  config_.manifest.model.artifact.bytes += 1;
  // A size mismatch still yields a report with identity_matches false rather than an error.
  auto shorter = inspect_local_assets(config_, {server().string(), model().string()});
  ASSERT_TRUE(shorter.has_value());
  EXPECT_FALSE(shorter->identity_matches);
  EXPECT_EQ(shorter->model.observed_bytes + 1, shorter->model.expected_bytes);
}

TEST_F(InspectionTest, PathRules) {
  testing::write_file(root_ / "bin" / "server.exe", "x", 0755);
  // An upper-case filename is accepted, so the name check ignores case.
  testing::write_file(root_ / "upper" / "LLAMA-SERVER.EXE", server_script(kVersion, kHelp, kDevices), 0755);
  testing::write_file(root_ / "odd" / "\xff", "x", 0755);
  std::filesystem::create_directories(root_ / "link");
  // The link's own name is valid, yet the case below expects a UTF-8 error, so the name check runs
  // on the resolved target.
  std::filesystem::create_symlink(root_ / "odd" / "\xff", root_ / "link" / "llama-server.exe");
  testing::write_file(root_ / "m" / "plain.gguf", "PK\x03\x04 not gguf");
  struct Case {
    std::filesystem::path server;
    std::filesystem::path model;
    std::string expected;  // error text, or "" for a report
  };
  // Server-side checks come first: the model path is valid in each server case, and the server is
  // valid in each model case.
  const Case cases[] = {
      {root_ / "bin" / "server.exe", model(), "runtime must point directly to llama-server.exe"},
      {root_ / "upper" / "LLAMA-SERVER.EXE", model(), ""},
      {"bin/llama-server.exe", model(), "llama-server executable path must be absolute"},
      {root_ / "none" / "llama-server.exe", model(), "cannot resolve llama-server executable path: No such file or directory"},
      {root_ / "bin", model(), "llama-server executable path is not a regular file"},
      {root_ / "link" / "llama-server.exe", model(), "llama-server executable filename is not valid UTF-8"},
      {server(), "tiny.gguf", "GGUF model path must be absolute"},
      {server(), root_ / "m" / "plain.gguf", "not a GGUF file (magic 0x4034b50)"},
  };
  for (const auto& c : cases) {
    const std::string got = inspect(c.server, c.model);
    if (c.expected.empty()) {
      // A valid pair yields a report that starts with the canonical server path.
      EXPECT_TRUE(got.starts_with("{\"llamaServerPath\":\"" + std::filesystem::canonical(c.server).string())) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.server;
    }
  }
}

TEST_F(InspectionTest, ServerQueries) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;  // error text, or the named field's JSON
    // A null field means the case expects an error; otherwise only that field of the report is
    // compared.
    const char* field = nullptr;
  };
  const Case cases[] = {
      {"devices fail", server_script(kVersion, kHelp, "exit 1"), "llama-server --list-devices failed with status exit code: 1"},
      {"version on stderr only", server_script("echo '  b10448 on stderr ' >&2", kHelp, kDevices),
       "\"b10448 on stderr\"", "runtimeVersion"},
      {"no version at all", server_script("printf '\\n  \\n'", kHelp, kDevices), "\"\"", "runtimeVersion"},
      {"header only", server_script(kVersion, kHelp, "echo 'AVAILABLE DEVICES:'"), "[]", "availableDevices"},
      {"stderr lines are devices too", server_script(kVersion, kHelp, "echo 'Available devices:'; echo ' warn ' >&2"),
       "[\"warn\"]", "availableDevices"},
      {"killed by a signal", server_script("kill -9 $$", kHelp, kDevices), "llama-server --version failed with status signal: 9"},
      {"hangs", server_script(kVersion, "sleep 30", kDevices), "cannot execute llama-server --help: timed out"},
      {"floods", server_script(kVersion, "head -c 17000000 /dev/zero", kDevices),
       "cannot execute llama-server --help: output too large"},
  };
  // Short enough that the "sleep 30" help branch ends in a timeout without stretching the test
  // run.
  config_.probe_timeout = 1500ms;
  for (const auto& c : cases) {
    // Rewriting the script between cases changes only how the server answers, and the model file
    // stays the same.
    testing::write_file(server(), c.script, 0755);
    auto r = inspect_local_assets(config_, {server().string(), model().string()});
    if (c.field == nullptr) {
      EXPECT_EQ(r ? std::string("(report)") : describe(r.error()), c.expected) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << describe(r.error());
      // Version text is trimmed and may come from stderr, blank output gives an empty string, and
      // device lines may come from stderr.
      EXPECT_EQ(json::dump_compact(to_json(*r)[c.field]), c.expected) << c.name;
    }
  }
  // Without execute permission the first query to fail is --version.
  testing::write_file(server(), server_script(kVersion, kHelp, kDevices), 0644);
  EXPECT_EQ(inspect(server(), model()), "cannot execute llama-server --version: Permission denied");
}

TEST_F(InspectionTest, KnownPairPrefersInstalledFilesOneByOne) {
  const auto data = root_ / "data";
  // Installed files are looked up under this data base; the legacy root is a separate fallback.
  config_.app_data_base = platform::testing::fixed_data_base(data);
  const auto legacy = root_ / "legacy";
  set_legacy_root(config_, legacy.string());
  const auto installed_server = data / "TolmakLocalGateway" / "runtime" / "b10448-cuda12.4" / "llama-server.exe";
  const auto legacy_model = legacy / "tolmak3.8-27b" / "Tolmak3.8-27B-UD-Q4_K_XL.gguf";

  // With neither location populated the server is looked up first, so the error names the
  // executable and carries ENOENT.
  auto nothing = inspect_known_local_assets(config_);
  EXPECT_EQ(nothing.error().kind, AssetError::Kind::PathUnresolvable);
  EXPECT_EQ(nothing.error().error_code, ENOENT);
  EXPECT_EQ(describe(nothing.error()), "cannot resolve llama-server executable path: No such file or directory");

  testing::write_file(installed_server, server_script(kVersion, kHelp, kDevices), 0755);
  testing::write_file(legacy_model, tiny_model());
  // The server comes from the installed runtime and the model from the legacy directory, so each
  // file falls back on its own.
  auto mixed = inspect_known_local_assets(config_);
  ASSERT_TRUE(mixed.has_value()) << describe(mixed.error());
  EXPECT_EQ(mixed->llama_server_path, installed_server.string());
  EXPECT_EQ(mixed->model.external_path, legacy_model.string());

  // Without a data directory the legacy pair is inspected.
  config_.app_data_base = [] { return std::optional<std::string>(); };
  testing::write_file(legacy / "llama-bin" / "llama-server.exe", server_script(kVersion, kHelp, kDevices), 0755);
  auto legacy_pair = inspect_known_local_assets(config_);
  ASSERT_TRUE(legacy_pair.has_value()) << describe(legacy_pair.error());
  EXPECT_EQ(legacy_pair->llama_server_path, (legacy / "llama-bin" / "llama-server.exe").string());
}

TEST(InspectionLines, FirstLineAndDevices) {
  // Lines made only of whitespace, including U+3000, are skipped, and the chosen line is trimmed;
  // text after it is ignored.
  EXPECT_EQ(first_nonblank_line("\r\n \u3000\n  v1 \r\nv2"), "v1");
  EXPECT_EQ(first_nonblank_line("\n\n"), "");
  // The header is matched without regard to case and dropped, empty lines are skipped, and the
  // remaining lines are trimmed, including a last line with no line break.
  EXPECT_EQ(parse_available_devices("available devices:\nA\n\n B\r\nlast"),
            (std::vector<std::string>{"A", "B", "last"}));
}

}  // namespace
}  // namespace tolmak::provisioning
