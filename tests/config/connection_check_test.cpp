/*
 * Tests test_local_connection, which looks up a stored connection and sends one GET, with no
 * credentials, to its address plus "/models" on a scripted local HTTP server. It answers with the
 * endpoint, reachability, the acceptable model ids and a fixed notice, or with one failure text.
 * Each test stores a configuration with one key record and the given connections, then checks the
 * answer and the requests the server saw. The cases cover address forms, body parsing and size
 * limits, non-200 statuses, time-outs, refusals that send nothing, and the request running after
 * the configuration locks are released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/commands.hpp"
#include "config/settings_store.hpp"
#include "config/support/config_fixture.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::config {
namespace {

namespace fs = std::filesystem;
namespace http = tolmak::testing;
using testing::make_connection;

// Every failed check answers this single text, whatever the cause.
const std::string kFailed = "本地连接测试未通过；仅尝试了受限的 /models 元数据请求。";
const std::string kNotice = "仅验证本地 /models 元数据；未发送密钥、提示词或工具调用。";

// Wraps a body in a 200 response with a JSON content type.
std::string ok_json(std::string_view body) {
  return http::http_response(200, "OK", {{"Content-Type", "application/json"}}, body);
}

// Builds a list body whose ids run from prefix0 to prefix(count-1). For example, ids_json(2) is
// {"object":"list","data":[{"id":"m0"},{"id":"m1"}]}.
std::string ids_json(int count, std::string_view prefix = "m") {
  std::string body = R"({"object":"list","data":[)";
  for (int i = 0; i < count; ++i) body += (i ? "," : "") + std::string(R"({"id":")") + std::string(prefix) + std::to_string(i) + "\"}";
  return body + "]}";
}

class ConnectionCheckTest : public ::testing::Test {
 protected:
  ConnectionCheckTest() {
    services_ = testing::make_test_services(dir_.path() / "TolmakLocalGateway", std::make_shared<testing::FakeKeyStore>(),
                                            std::make_shared<testing::ScriptedRandom>(),
                                            std::make_shared<testing::RecordingClipboard>());
  }

  // Overwrites the settings with the key record key-1 and the given connections, so a test can
  // change the stored address between runs.
  void store(std::vector<ConnectionConfig> connections) {
    LocalConfiguration c;
    c.api_keys = {testing::make_key_record("key-1", "Work")};
    c.connections = std::move(connections);
    ASSERT_TRUE(save_configuration(*services_.resolve_paths(), c));
  }

  CommandResult run(std::string_view id) { return test_local_connection(state_, compatible_, services_, id); }

  testing::TempDir dir_;
  ConfigurationServices services_;
  ConfigurationRuntimeState state_;
  MachineCompatibilityState compatible_{false};
};

std::string address(std::uint16_t port, std::string_view path = "/v1") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

TEST_F(ConnectionCheckTest, ReportsModelIdsOfTheModelsEndpoint) {
  // Only "m1" and "m.2_x-3" are kept. The empty id, the id with a space, the numeric id, the entry
  // without an id and the bare string are all skipped.
  http::ScriptedHttpServer server(http::answer_with(ok_json(
      R"({"data":[{"id":"m1"},{"id":""},{"id":"a b"},{"id":7},{"name":"x"},"m2",{"id":"m.2_x-3"}]})")));
  store({make_connection("conn-1", address(server.port(), "/v1/"))});
  const std::string before = testing::read_file(services_.resolve_paths()->settings_file);

  auto result = run("conn-1");
  ASSERT_TRUE(result) << result.error();
  const std::string expected = R"({"connectionId":"conn-1","endpoint":")" + address(server.port(), "/v1/models") +
                               R"(","reachable":true,"modelIds":["m1","m.2_x-3"],"notice":")" + kNotice + "\"}";
  EXPECT_EQ(json::dump_compact(*result), expected);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("x-api-key"));
  EXPECT_EQ(testing::read_file(services_.resolve_paths()->settings_file), before) << "nothing is saved";
}

// The request goes to the numeric port; the answer names the address as
// stored, trailing slashes removed, so "+0port" stays as the user wrote it.
TEST_F(ConnectionCheckTest, EndpointKeepsTheStoredFormAndTheRequestUsesTheNumericPort) {
  http::ScriptedHttpServer server(http::answer_with(ok_json("{}")));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string stored;
    std::string endpoint;
    std::string target;
  };
  // Leading zeros and a "+0" prefix in the port still reach the server's port. A missing or
  // trailing "/" gives the same "/models" suffix.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/models", "/models"},
      {"http://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "/models", "/models"},
      {"http://127.0.0.1:" + port + "/v1/", "http://127.0.0.1:" + port + "/v1/models", "/v1/models"},
      {"http://127.0.0.1:+0" + port + "/api/v1/", "http://127.0.0.1:+0" + port + "/api/v1/models", "/api/v1/models"},
      {"http://127.0.0.1:00" + port, "http://127.0.0.1:00" + port + "/models", "/models"},
  };
  for (const auto& c : cases) {
    store({make_connection("conn-1", c.stored)});
    auto result = run("conn-1");
    ASSERT_TRUE(result) << c.stored << ": " << result.error();
    EXPECT_EQ((*result)["endpoint"], c.endpoint) << c.stored;
    EXPECT_EQ(server.requests().back().target, c.target) << c.stored;
    // "{}" has no data array, so the list is empty but the check still succeeds.
    EXPECT_EQ((*result)["modelIds"], json::Ordered::array());
  }
}

// Pairs a server script with the modelIds list the answer must carry.
struct AnswerCase {
  std::string name;
  http::Script script;
  std::optional<std::vector<std::string>> ids;  // nullopt: the test fails
};

TEST_F(ConnectionCheckTest, AnswersTable) {
  std::vector<std::string> first16;
  for (int i = 0; i < 16; ++i) first16.push_back("m" + std::to_string(i));
  // The JSON text is 21 bytes long, so the padding brings the body to exactly 65536 bytes; the
  // next case adds one more byte.
  const std::string padded = std::string(R"({"data":[{"id":"x"}]})") + std::string(65536 - 21, ' ');
  // A 129-character id and ids containing ':' or '/' come first and are skipped. substr(25) drops
  // the opening of ids_json(17), so its 17 ids continue the same array, and only the first 16 are
  // kept.
  const std::string junk_then_valid = std::string(R"({"data":[{"id":")") + std::string(129, 'a') +
                                      R"("},{"id":"a:b"},{"id":"a/b"},)" + ids_json(17).substr(25);
  // Ids are capped at 16 per answer and 128 bytes each. A body that is not an object with a data
  // array yields an empty list. A body over 65536 bytes, invalid UTF-8, unparseable JSON, a
  // non-200 status or no answer at all fails the check.
  const std::vector<AnswerCase> cases = {
      {"twenty ids", http::answer_with(ok_json(ids_json(20))), first16},
      {"skipped ids do not count", http::answer_with(ok_json(junk_then_valid)), first16},
      {"128-byte id", http::answer_with(ok_json(R"({"data":[{"id":")" + std::string(128, 'z') + "\"}]}")),
       std::vector<std::string>{std::string(128, 'z')}},
      {"no data", http::answer_with(ok_json(R"({"object":"list"})")), std::vector<std::string>{}},
      {"data not an array", http::answer_with(ok_json(R"({"data":{"id":"m"}})")), std::vector<std::string>{}},
      {"JSON array", http::answer_with(ok_json(R"([{"id":"m"}])")), std::vector<std::string>{}},
      {"JSON number", http::answer_with(ok_json("42")), std::vector<std::string>{}},
      {"chunked", http::answer_with(http::http_response(200, "OK", {{"Transfer-Encoding", "chunked"}},
                                                        http::chunked(ids_json(2), 5))),
       std::vector<std::string>{"m0", "m1"}},
      {"exactly 65536 bytes", http::answer_with(ok_json(padded)), std::vector<std::string>{"x"}},
      {"65537 bytes", http::answer_with(ok_json(padded + " ")), std::nullopt},
      {"not UTF-8", http::answer_with(ok_json("{\"data\":[{\"id\":\"m\"}],\"x\":\"\xC3\x28\"}")), std::nullopt},
      {"not JSON", http::answer_with(ok_json("{\"data\":")), std::nullopt},
      {"404", http::answer_with(http::http_response(404, "Not Found", {}, ids_json(1))), std::nullopt},
      {"401", http::answer_with(http::http_response(401, "Unauthorized", {}, "")), std::nullopt},
      {"redirect", http::answer_with(http::http_response(301, "Moved", {{"Location", "/v2/models"}}, "")), std::nullopt},
      {"connection closed without answer", http::Script{http::step::read_request(), http::step::close()}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::ScriptedHttpServer server(c.script);
    store({make_connection("conn-1", address(server.port()))});
    auto result = run("conn-1");
    if (c.ids) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      json::Ordered expected = json::Ordered::array();
      for (const auto& id : *c.ids) expected.push_back(id);
      EXPECT_EQ((*result)["modelIds"], expected) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), kFailed) << c.name;
    }
    EXPECT_EQ(server.requests().size(), 1u) << c.name << ": one request, no redirect followed";
  }
}

TEST_F(ConnectionCheckTest, RefusedConnectionFails) {
  // Nothing listens on the port, so the connection is refused.
  store({make_connection("conn-1", address(http::ScriptedHttpServer::unused_port()))});
  EXPECT_EQ(run("conn-1").error(), kFailed);
}

TEST_F(ConnectionCheckTest, SlowServiceFailsAfterFiveSeconds) {
  // The server holds its answer for 6.5 s. The check must give up after about five seconds, which
  // the bounds of 4.9 s and 6.4 s enforce.
  http::ScriptedHttpServer server(
      http::Script{http::step::read_request(), http::step::wait(std::chrono::milliseconds(6500)),
                   http::step::send(ok_json(ids_json(1)))});
  store({make_connection("conn-1", address(server.port()))});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("conn-1").error(), kFailed);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6400));
}

TEST_F(ConnectionCheckTest, RefusalsSendNothing) {
  http::ScriptedHttpServer server(http::answer_with(ok_json(ids_json(1))));
  // A disabled connection and a connection with a key are each refused with their own text.
  // Unknown and malformed ids get the invalid-id text, and the server accepts no connection at
  // all.
  ConnectionConfig disabled_with_key = make_connection("disabled", address(server.port()));
  disabled_with_key.enabled = false;
  disabled_with_key.apiKeyId = "key-1";
  ConnectionConfig keyed = make_connection("keyed", address(server.port()));
  keyed.apiKeyId = "key-1";
  store({disabled_with_key, keyed});

  EXPECT_EQ(run("disabled").error(), "连接配置已禁用，未执行测试。");
  EXPECT_EQ(run("keyed").error(), "该连接已关联 API Key；本地认证尚未启用，未解密或发送密钥。");
  EXPECT_EQ(run("missing").error(), "连接配置标识无效。");
  EXPECT_EQ(run("not an id").error(), "连接配置标识无效。");
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(ConnectionCheckTest, RequestRunsAfterTheTransactionHasEnded) {
  // The answer is held for 1.5 s after the request is read, leaving time for another command to
  // run in between.
  http::ScriptedHttpServer server(http::Script{http::step::read_request(),
                                               http::step::wait(std::chrono::milliseconds(1500)),
                                               http::step::send(ok_json(ids_json(1)))});
  store({make_connection("conn-1", address(server.port()))});
  std::atomic<bool> finished{false};
  std::thread tester([&] {
    auto result = run("conn-1");
    EXPECT_TRUE(result);
    finished = true;
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Another command gets both locks while the request is still waiting for its answer.
  EXPECT_TRUE(get_local_configuration(state_, compatible_, services_));
  // The read has returned while the check is still waiting for its answer.
  EXPECT_FALSE(finished.load());
  tester.join();
}

}  // namespace
}  // namespace tolmak::config
