/*
 * Tests the runtime status helpers and local_runtime_status, which combines them into the JSON
 * status of a LocalRuntimeSupervisor. The helpers are the HTTP probes for /health, /v1/models and
 * any endpoint, the Prometheus gauge reader and the diagnostic-log label lookup. Each probe talks
 * to a ScriptedHttpServer that plays a fixed script per connection, so a test can check both the
 * parsed result and the exact requests sent. The status command probes health first. When online
 * it reads models, metrics and slots in that order; when offline it takes the last diagnostic from
 * the runtime log under the data base instead.
 */
#include "supervision/runtime_status.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/support/fixed_data_base.hpp"
#include "platform/support/temp_dir.hpp"
#include "support/scripted_http_server.hpp"
#include "supervision/diagnostic_log.hpp"

namespace tolmak::supervision {
namespace {

namespace st = tolmak::testing::step;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::Script;
using tolmak::testing::ScriptedHttpServer;

// Scripts one HTTP reply with the given status, content type and body. The reason phrase is always
// "X".
Script answer(unsigned status, std::string_view body, std::string_view type = "application/json") {
  return answer_with(http_response(status, "X", {{"Content-Type", std::string(type)}}, body));
}

// Only status 200 counts as online. A 503, a redirect that is not followed (a single connection is
// accepted), a reply that is not HTTP, and a port nobody listens on are all offline. The 200 case
// carries a 200,000-byte body and still passes.
TEST(RuntimeProbes, HealthIsOnlineOnlyFor200) {
  struct Case {
    Script script;
    EngineState expected;
  };
  const Case cases[] = {
      {answer(200, std::string(200000, 'x')), EngineState::Online},  // the body is never read
      {answer(503, R"({"error":{"code":503}})"), EngineState::Offline},
      {answer_with(http_response(302, "Found", {{"Location", "/health2"}}, "")), EngineState::Offline},
      {answer_with("garbage that is not HTTP\r\n\r\n"), EngineState::Offline},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server(c.script);
    EXPECT_EQ(probe_runtime_health(server.port()), c.expected);
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(server.requests().at(0).target, "/health");
  }
  EXPECT_EQ(probe_runtime_health(ScriptedHttpServer::unused_port()), EngineState::Offline);
}

TEST(RuntimeProbes, ModelIdsUnderTheBodyLimit) {
  const std::string listed =
      R"({"data":[{"id":"m1"},{"id":""},{"id":"a b"},{"id":7},{"name":"x"},"m2",{"id":"m.2_x-3"}]})";
  // Builds a body of exactly size bytes: the prefix, then size minus the prefix length minus two
  // pad characters, then the closing quote and brace. At 65,535 bytes the id is read. At 65,536 or
  // more no ids come back, yet failed stays false, as it does for a body that is not JSON; a 500
  // status or an unused port sets it.
  auto padded = [](std::size_t size) {
    std::string body = R"({"data":[{"id":"m1"}],"pad":")";
    body += std::string(size - body.size() - 2, 'p');
    return body + "\"}";
  };
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> ids;
    bool failed;
  };
  const Case cases[] = {
      {"mixed list", answer(200, listed), {"m1", "m.2_x-3"}, false},
      {"65,535 bytes", answer(200, padded(65535)), {"m1"}, false},
      {"65,536 bytes", answer(200, padded(65536)), {}, false},
      {"70,000 bytes", answer(200, padded(70000)), {}, false},
      {"not JSON", answer(200, "{"), {}, false},
      {"500", answer(500, listed), {}, true},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server(c.script);
    const ModelIdProbe probe = probe_runtime_models(server.port());
    EXPECT_EQ(probe.model_ids, c.ids) << c.name;
    EXPECT_EQ(probe.failed, c.failed) << c.name;
  }
  const ModelIdProbe offline = probe_runtime_models(ScriptedHttpServer::unused_port());
  EXPECT_TRUE(offline.failed);
}

// get_runtime_endpoint returns a 404 or a 307 with its status and body and does not follow the
// redirect. It fails on a body that is not valid UTF-8 and when nothing listens.
TEST(RuntimeProbes, EndpointReturnsEveryStatusWithItsBody) {
  {
    ScriptedHttpServer server(answer(404, "nope", "text/plain"));
    auto reply = get_runtime_endpoint(server.port(), "/metrics");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "nope");
    EXPECT_EQ(server.requests().at(0).target, "/metrics");
  }
  {
    ScriptedHttpServer server(answer_with(http_response(307, "Moved", {{"Location", "/x"}}, "moved")));
    auto reply = get_runtime_endpoint(server.port(), "/slots");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 307);
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
  {
    ScriptedHttpServer server(answer(200, "\xff\xfe"));
    EXPECT_FALSE(get_runtime_endpoint(server.port(), "/slots"));
  }
  EXPECT_FALSE(get_runtime_endpoint(ScriptedHttpServer::unused_port(), "/metrics"));
}

// The matching value that parses wins, ignoring comment lines. For llamacpp:a, the indented -3,
// NaN, inf, a missing value and "x" are all passed over until the tab-separated 1e3 gives 1000. A
// zero value is still a value.
TEST(RuntimeStatus, PrometheusGauge) {
  const std::string text =
      "# HELP llamacpp:prompt_tokens_seconds Average prompt throughput\n"
      "# TYPE llamacpp:prompt_tokens_seconds gauge\n"
      "llamacpp:prompt_tokens_seconds{slot=\"0\"} 7.5 1700000000\r\n"
      "   llamacpp:a   -3\n"
      "llamacpp:a NaN\n"
      "llamacpp:a inf\n"
      "llamacpp:a\n"
      "llamacpp:a x\n"
      "llamacpp:a\t1e3\n"
      "llamacpp:ab 5\n"
      "llamacpp:zero 0\n";
  // The label set {slot="0"}, the trailing timestamp and the CR leave the value at 7.5.
  EXPECT_EQ(read_prometheus_gauge(text, "llamacpp:prompt_tokens_seconds"), 7.5);
  EXPECT_EQ(read_prometheus_gauge(text, "llamacpp:a"), 1000.0);
  EXPECT_EQ(read_prometheus_gauge(text, "llamacpp:zero"), 0.0);
  // An absent name, and a bare prefix of existing names, both give nullopt.
  EXPECT_FALSE(read_prometheus_gauge(text, "llamacpp:b"));
  EXPECT_FALSE(read_prometheus_gauge(text, "llamacpp"));
}

// Maps the runtime log to a fixed label, from either a pipe-separated message or a runtime_error=
// key. Later lines take over from earlier ones: cuda followed by invalid_argument gives the
// latter's label. A trailing space after the message is tolerated, but the lowercase message, the
// gguf key followed by a blank line, an unknown key and an empty log give nullopt.
TEST(RuntimeStatus, LastDiagnosticLabel) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"x | CUDA initialization failure \n", "CUDA 初始化失败"},
      {"x | cuda initialization failure\n", std::nullopt},
      {"a|GGUF load failure\nb|chat template failure\r\n", "模型模板加载失败"},
      {"1700000000000 runtime_error=out_of_memory\n", "显存或内存不足"},
      {"1 runtime_error=cuda\n2 runtime_error=invalid_argument", "推理引擎参数不兼容"},
      {"1 runtime_error=unspecified\n", "推理引擎启动失败"},
      {"1 runtime_error=gguf\n\n", std::nullopt},
      {"1 runtime_error=bogus\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [log, label] : cases) EXPECT_EQ(last_diagnostic_label(log), label) << log;
}

class StatusCommand : public ::testing::Test {
 protected:
  // Builds a fresh supervisor on the given port, forces its phase and renders local_runtime_status
  // as compact JSON, so expected strings must match key order exactly. The data_base member
  // decides where the diagnostic log is looked up.
  std::string status_on(std::uint16_t port, SupervisionState phase = SupervisionState::Starting) {
    LocalRuntimeSupervisor supervisor(SupervisionSettings{port, std::chrono::milliseconds(5000)});
    set_supervision_phase(supervisor, phase);
    return json::dump_compact(to_json(local_runtime_status(supervisor, data_base)));
  }

  // Writes the diagnostic log at the path runtime_diagnostics_log_path derives from the product
  // folder, creating its directory and replacing earlier content.
  void write_log(const std::string& text) {
    const auto log = runtime_diagnostics_log_path(data.path() / "TolmakLocalGateway");
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log, std::ios::binary) << text;
  }

  platform::testing::TempDir data;
  platform::AppDataBaseSource data_base = platform::testing::fixed_data_base(data.path());
};

TEST_F(StatusCommand, OfflineReportsTheLastDiagnostic) {
  const std::uint16_t port = ScriptedHttpServer::unused_port();
  // Every offline status shares this prefix: host and port, an offline engine, a null modelId, and
  // slots and both throughputs unavailable.
  const std::string head = R"({"host":"127.0.0.1","port":)" + std::to_string(port) +
                           R"(,"engine":{"state":"offline"},"modelId":null,"slots":{"state":"unavailable"},)"
                           R"("generationThroughput":{"state":"unavailable"},"promptThroughput":{"state":"unavailable"},)";
  // With no log file yet, lastDiagnostic is null.
  EXPECT_EQ(status_on(port, SupervisionState::Monitoring), head + R"("supervision":{"state":"monitoring"},"lastDiagnostic":null})");
  write_log("1700000000000 runtime_error=cuda\n");
  // A blocked phase is rendered as recoveryBlocked with its reason, and the cuda error in the log
  // maps to its label.
  EXPECT_EQ(status_on(port, blocked(RecoveryBlockedReason::StartFailed)),
            head + R"("supervision":{"state":"recoveryBlocked","reason":"startFailed"},"lastDiagnostic":"CUDA 初始化失败"})");
  // A last line that is not UTF-8 makes the diagnostic null, even though an earlier cuda line is
  // present.
  write_log("1 runtime_error=cuda\n\xff\n");
  EXPECT_NE(status_on(port).find(R"("lastDiagnostic":null)"), std::string::npos);
  // With a relative data base the diagnostic is null as well.
  data_base = platform::testing::fixed_data_base("relative");
  EXPECT_NE(status_on(port).find(R"("lastDiagnostic":null)"), std::string::npos);
}

// The server answers four connections in order: health, models, metrics, slots. The target check
// at the end confirms that order.
TEST_F(StatusCommand, OnlineReadsModelsMetricsAndSlots) {
  const std::string models = R"({"data":[{"id":"tolmak3.8-27b"}]})";
  const std::string slots = R"([{"id":0,"is_processing":true},{"id":1,"is_processing":false},7])";
  struct Case {
    const char* name;
    Script metrics;
    Script slots;
    std::string expected_tail;  // from "generationThroughput" to the end of "slots"
  };
  // When the gauge is 0 and totals exist, generation throughput comes from tokens_predicted_total
  // over tokens_predicted_seconds_total, 300 / 12 = 25.0. Slots count all three array entries, the
  // bare 7 included, and one of them is processing. With the gauge alone the rate is 0.0. Metrics
  // 501 or 404 mean notEnabled and 500 means unavailable. Slots must be an array: an object, a
  // 500, or a body of 65,536 bytes is unavailable, while 65,535 bytes is read.
  const Case cases[] = {
      {"totals when the gauge is 0",
       answer(200,
              "llamacpp:predicted_tokens_seconds 0\nllamacpp:tokens_predicted_total 300\n"
              "llamacpp:tokens_predicted_seconds_total 12\nllamacpp:prompt_tokens_seconds{slot=\"0\"} 7.5\n",
              "text/plain"),
       answer(200, slots),
       R"("slots":{"state":"available","totalSlots":3,"processingSlots":1},)"
       R"("generationThroughput":{"state":"available","tokensPerSecond":25.0},)"
       R"("promptThroughput":{"state":"available","tokensPerSecond":7.5},)"},
      {"gauge 0 alone", answer(200, "llamacpp:predicted_tokens_seconds 0\n", "text/plain"), answer(200, "[]"),
       R"("slots":{"state":"available","totalSlots":0,"processingSlots":0},)"
       R"("generationThroughput":{"state":"available","tokensPerSecond":0.0},)"
       R"("promptThroughput":{"state":"unavailable"},)"},
      {"501", answer(501, "{}"), answer(200, R"({"slots":[]})"),
       R"("slots":{"state":"unavailable"},"generationThroughput":{"state":"notEnabled"},"promptThroughput":{"state":"notEnabled"},)"},
      {"404", answer(404, "{}"), answer(500, "[]"),
       R"("slots":{"state":"unavailable"},"generationThroughput":{"state":"notEnabled"},"promptThroughput":{"state":"notEnabled"},)"},
      {"500 and a slots body of 65,536 bytes", answer(500, "{}"), answer(200, "[" + std::string(65534, ' ') + "]"),
       R"("slots":{"state":"unavailable"},"generationThroughput":{"state":"unavailable"},"promptThroughput":{"state":"unavailable"},)"},
      {"slots body of 65,535 bytes", answer(200, ""), answer(200, "[" + std::string(65533, ' ') + "]"),
       R"("slots":{"state":"available","totalSlots":0,"processingSlots":0},)"
       R"("generationThroughput":{"state":"unavailable"},"promptThroughput":{"state":"unavailable"},)"},
  };
  // Gives the log a cuda error on purpose: lastDiagnostic must still be null, because the log is
  // read only when the engine is offline.
  write_log("1 runtime_error=cuda\n");  // not read while online
  for (const Case& c : cases) {
    // The first script answers /health with 200, which makes the engine online and leads to the
    // other three requests.
    ScriptedHttpServer server(std::vector<Script>{answer(200, "{}"), answer(200, models), c.metrics, c.slots});
    const std::string status = status_on(server.port());
    const std::string expected = R"({"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                                 R"(,"engine":{"state":"online"},"modelId":"tolmak3.8-27b",)" + c.expected_tail +
                                 R"("supervision":{"state":"starting"},"lastDiagnostic":null})";
    EXPECT_EQ(status, expected) << c.name;
    std::vector<std::string> targets;
    for (const auto& r : server.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/health", "/v1/models", "/metrics", "/slots"})) << c.name;
  }
}

TEST_F(StatusCommand, AServerThatNeverAnswersIsOffline) {
  // The server reads the request and then stays silent for five seconds. The status must report
  // offline in under four seconds, so the health probe gives up well before the server would
  // answer.
  ScriptedHttpServer server(Script{st::read_request(), st::wait(std::chrono::milliseconds(5000))});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(status_on(server.port()).find(R"("engine":{"state":"offline"})"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace tolmak::supervision
