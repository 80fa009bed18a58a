// The request road through a running gateway: authentication, routing,
// bodies and the upstream call, against a scripted local runtime.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/clock.hpp"
#include "config/api_key_operations.hpp"
#include "config/transaction_mutex.hpp"
#include "gateway/gateway_auth.hpp"
#include "gateway/support/gateway_fixture.hpp"
#include "support/raw_connection.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::gateway {
namespace {

using namespace std::chrono_literals;
using testing::GatewayFixture;
using testing::Headers;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::RawConnection;
using tolmak::testing::ScriptedHttpServer;
namespace step = tolmak::testing::step;

// Two well-formed keys. kOtherKey is later added disabled, so its shape alone must never be
// enough.
const std::string kKey = "vzk_Test-Key_0123456789abcdefghijklmnopqrstuv";
const std::string kOtherKey = "vzk_Other-Key_0123456789abcdefghijklmnopqrst";
// Refusals follow the route's shape: the openai one has the invalid_api_key code, the Messages one
// has none.
const std::string kUnauthorizedOpenAi =
    R"({"error":{"code":"invalid_api_key","message":"A valid local API key is required.","type":"authentication_error"}})";
const std::string kUnauthorizedAnthropic =
    R"({"error":{"message":"A valid local API key is required.","type":"authentication_error"},"type":"error"})";
const std::string kNotFound =
    R"({"error":{"code":"not_found","message":"The requested route is unavailable.","type":"invalid_request_error"}})";

std::string json_answer(std::string_view body, unsigned status = 200) {
  return http_response(status, "OK", {{"Content-Type", "application/json"}}, body);
}

class GatewayRoad : public GatewayFixture {
 protected:
  // An upstream that answers every connection with the model list.
  ScriptedHttpServer models_{answer_with(json_answer(testing::kModelsBody))};
};

// Only the enabled, unrevoked key is accepted, through Bearer or bearer with one space, through
// x-api-key, or through both when they agree. Repeated headers, a conflicting second header, or
// another scheme refuse the call even when one header holds the valid key. An accepted call is
// forwarded and stamps lastUsedAt; a refused one reaches no upstream and leaves the stamp alone.
TEST_F(GatewayRoad, AuthenticationRefusesEveryMalformedOrWrongKey) {
  const std::string id = add_key(kKey);
  add_key(kOtherKey, false);                     // disabled
  add_key(kKey + "-revoked", true, true);        // revoked
  start(models_.port());
  // The key in upper case; keys compare byte for byte, so this one is refused.
  const std::string upper = [] {
    std::string s = kKey;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    bool accepted;
  };
  const Case cases[] = {
      {"no key", "/v1/models", {}, false},
      {"bearer", "/v1/models", {{"Authorization", "Bearer " + kKey}}, true},
      {"lower-case scheme, odd header case", "/v1/models", {{"aUTHORIZATION", "bearer " + kKey}}, true},
      {"x-api-key", "/v1/models", {{"X-Api-Key", kKey}}, true},
      {"both equal", "/v1/models", {{"Authorization", "Bearer " + kKey}, {"x-api-key", kKey}}, true},
      {"wrong key", "/v1/models", {{"Authorization", "Bearer vzk_wrong"}}, false},
      {"prefix", "/v1/models", {{"Authorization", "Bearer " + kKey.substr(0, kKey.size() - 1)}}, false},
      {"extended", "/v1/models", {{"Authorization", "Bearer " + kKey + "x"}}, false},
      {"other case", "/v1/models", {{"Authorization", "Bearer " + upper}}, false},
      {"disabled", "/v1/models", {{"Authorization", "Bearer " + kOtherKey}}, false},
      {"revoked", "/v1/models", {{"x-api-key", kKey + "-revoked"}}, false},
      {"key in the query", "/v1/models?api_key=" + kKey, {}, false},
      {"two spaces", "/v1/models", {{"Authorization", "Bearer  " + kKey}}, false},
      {"capital scheme", "/v1/models", {{"Authorization", "BEARER " + kKey}}, false},
      {"no space", "/v1/models", {{"Authorization", "Bearer" + kKey}}, false},
      {"scheme only", "/v1/models", {{"Authorization", "Bearer "}}, false},
      {"basic", "/v1/models", {{"Authorization", "Basic " + kKey}}, false},
      {"tab", "/v1/models", {{"Authorization", "Bearer\t" + kKey}}, false},
      {"space inside", "/v1/models", {{"Authorization", "Bearer " + kKey + " x"}}, false},
      {"utf-8 inside", "/v1/models", {{"x-api-key", kKey + "\xC3\xA9"}}, false},
      {"two authorization", "/v1/models", {{"Authorization", "Bearer " + kKey}, {"Authorization", "Bearer " + kKey}}, false},
      {"two equal x-api-key", "/v1/models", {{"x-api-key", kKey}, {"X-API-KEY", kKey}}, false},
      {"both different", "/v1/models", {{"Authorization", "Bearer " + kKey}, {"x-api-key", kOtherKey}}, false},
      {"other scheme with a valid x-api-key", "/v1/models", {{"Authorization", "Token " + kKey}, {"x-api-key", kKey}}, false},
      {"513 characters", "/v1/models", {{"x-api-key", std::string(513, 'a')}}, false},
      {"unknown path needs a key", "/v1/nothing", {}, false},
  };
  for (const Case& test : cases) {
    // Moves the fixture clock 1 ms per row, so each accepted row's stamp differs from the previous
    // one and a refused row can be shown not to write it.
    clock_.advance(1ms);
    const std::size_t upstream_before = models_.requests().size();
    auto answer = call("GET", test.target, test.headers);
    ASSERT_TRUE(answer.has_value()) << test.name;
    if (test.accepted) {
      EXPECT_EQ(answer->status, 200u) << test.name;
      EXPECT_EQ(answer->body, testing::kModelsBody) << test.name;
      EXPECT_EQ(models_.requests().size(), upstream_before + 1) << test.name;
      // lastUsedAt holds the clock's Unix milliseconds as text.
      EXPECT_EQ(last_used(id), config::unix_millis_text(unix_millis(clock_))) << test.name;
    } else {
      EXPECT_EQ(answer->status, 401u) << test.name;
      EXPECT_EQ(answer->body, kUnauthorizedOpenAi) << test.name;
      EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8") << test.name;
      EXPECT_EQ(models_.requests().size(), upstream_before) << test.name;
      EXPECT_NE(last_used(id), config::unix_millis_text(unix_millis(clock_))) << test.name;
    }
  }
  // A malformed key never reaches the store; a well-formed wrong one does.
  const int before = keys_->fetches();
  // 513 characters is refused before any fetch, while 512 reaches the store, so the length check
  // sits between those two sizes.
  call("GET", "/v1/models", {{"x-api-key", std::string(513, 'a')}});
  EXPECT_EQ(keys_->fetches(), before);
  call("GET", "/v1/models", {{"x-api-key", std::string(512, 'a')}});
  EXPECT_GT(keys_->fetches(), before);

  // The Messages path answers in its own shape, whatever the method.
  for (const char* method : {"POST", "GET"}) {
    // Even a GET to the Messages path gets the Messages-shaped 401, so authentication runs before
    // the method is checked on this path.
    auto answer = call(method, "/v1/messages", {{"anthropic-version", "2023-06-01"}}, "{}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401u);
    EXPECT_EQ(answer->body, kUnauthorizedAnthropic);
  }
}

// Method and path match exactly: other letter case, doubled or trailing slashes and other methods
// all give 404 with no upstream call, while the query is ignored. /health needs no key and is
// forwarded. /V1/models without a key is 404, not 401, unlike /v1/nothing above.
TEST_F(GatewayRoad, RoutesOnlyTheFourEndpointsByExactMethodAndPath) {
  add_key(kKey);
  start(models_.port());
  const Headers key = {{"Authorization", "Bearer " + kKey}};
  struct Case {
    const char* method;
    const char* target;
    bool with_key;
    unsigned status;
    bool upstream;
  };
  const Case cases[] = {
      {"GET", "/health", false, 200, true},
      {"GET", "/v1/models?x=1", true, 200, true},
      {"GET", "/v1/unknown", true, 404, false},
      {"GET", "/V1/models", false, 404, false},
      {"GET", "//v1/models", true, 404, false},
      {"GET", "/v1/models/", true, 404, false},
      {"DELETE", "/v1/models", true, 404, false},
      {"HEAD", "/v1/models", true, 404, false},
      {"OPTIONS", "/v1/models", true, 404, false},
      {"GET", "/v1/messages", true, 404, false},
      {"POST", "/health", false, 404, false},
  };
  for (const Case& test : cases) {
    const std::size_t before = models_.requests().size();
    auto answer = call(test.method, test.target, test.with_key ? key : Headers{});
    ASSERT_TRUE(answer.has_value()) << test.method << " " << test.target;
    EXPECT_EQ(answer->status, test.status) << test.method << " " << test.target;
    EXPECT_EQ(models_.requests().size(), before + (test.upstream ? 1 : 0)) << test.method << " " << test.target;
    // HEAD answers carry no body, so only their status is checked.
    if (test.status == 404 && std::string_view(test.method) != "HEAD") {
      EXPECT_EQ(answer->body, kNotFound) << test.method << " " << test.target;
    }
  }
  // The query is dropped, and nothing of the client's head goes upstream.
  call("GET", "/v1/models?secret=1", {{"Authorization", "Bearer " + kKey}, {"anthropic-version", "x"}, {"X-Custom", "y"}});
  // The last upstream request must lose the query and carry no header holding the key and none of
  // the client's own headers.
  const auto recorded = models_.requests().back();
  EXPECT_EQ(recorded.target, "/v1/models");
  for (const auto& [name, value] : recorded.headers) {
    EXPECT_EQ(value.find(kKey), std::string::npos) << name;
    EXPECT_NE(name, "X-Custom");
    EXPECT_NE(name, "anthropic-version");
  }
}

TEST_F(GatewayRoad, HostHeaderMustNameThisLoopbackPort) {
  start(models_.port(), false);
  struct Case {
    std::string host_lines;
    bool allowed;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + std::to_string(port_) + "\r\n", true},
      {"Host: LocalHost:" + std::to_string(port_) + "\r\n", true},
      {"Host: [::1]:" + std::to_string(port_) + "\r\n", true},
      {"Host: attacker.example:" + std::to_string(port_) + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1:1\r\n", false},
      {"", false},
      {"Host: 127.0.0.1:" + std::to_string(port_) + "\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n", false},
  };
  for (const Case& test : cases) {
    const std::size_t before = models_.requests().size();
    // A raw connection lets the test write the Host lines byte for byte, including none or two.
    RawConnection c(port_);
    c.send("GET /health HTTP/1.1\r\n" + test.host_lines + "Connection: close\r\n\r\n");
    const std::string answer = c.read_to_close(10s);
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), test.allowed) << test.host_lines << answer;
    if (!test.allowed) {
      EXPECT_NE(answer.find(kNotFound), std::string::npos) << answer;
    }
    EXPECT_EQ(models_.requests().size(), before + (test.allowed ? 1 : 0));
  }
}

// The body limit is 2 MiB inclusive. A body padded to exactly 2,097,152 bytes passes, and one byte
// more is request_too_large. The parse must consume the whole body, refuses a byte order mark and
// 129 nested arrays, and validation must pass before anything goes upstream.
TEST_F(GatewayRoad, RequestBodiesAreBoundedAndParsedWhole) {
  ScriptedHttpServer upstream{answer_with(json_answer(R"({"ok":true})"))};
  start(upstream.port(), false);
  const std::string prefix = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // Trailing spaces are JSON whitespace, so the padded body still parses.
  const std::string at_limit = prefix + std::string(2'097'152 - prefix.size(), ' ');
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string code;
  };
  const Case cases[] = {
      {"exactly 2 MiB", at_limit, 200, ""},
      {"one byte more", at_limit + " ", 400, "request_too_large"},
      {"json then garbage", prefix + "x", 400, "invalid_request"},
      {"depth 129", std::string(129, '[') + std::string(129, ']'), 400, "invalid_request"},
      {"byte order mark", "\xEF\xBB\xBF" + prefix, 400, "invalid_request"},
      {"fails validation", R"({"model":"m"})", 400, "invalid_request"},
  };
  for (const Case& test : cases) {
    const std::size_t before = upstream.requests().size();
    auto answer = call("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, test.body);
    ASSERT_TRUE(answer.has_value()) << test.name;
    EXPECT_EQ(answer->status, test.status) << test.name;
    if (!test.code.empty()) {
      EXPECT_EQ(answer->body, R"({"error":{"code":")" + test.code +
                                  R"(","message":"The local gateway could not complete this request.","type":"gateway_error"}})")
          << test.name;
      EXPECT_EQ(upstream.requests().size(), before) << test.name;
    }
  }
  // The validated value goes upstream, compact with sorted keys.
  EXPECT_EQ(upstream.requests().back().body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})");

  // A chunked body is bounded the same way.
  RawConnection c(port_);
  std::string chunked = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The same over-limit body is sent in chunks with no Content-Length and is refused too, so the
  // bound applies to the decoded bytes.
  chunked += tolmak::testing::chunked(at_limit + " ", 65536);
  c.send(chunked);
  const std::string answer = c.read_response(10s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("request_too_large"), std::string::npos);
}

// A refused connection or a missed deadline is 503 upstream_unavailable. Upstream error statuses
// pass through on the openai routes but are reworded on the Messages route. Answers over their
// size budgets become 502 or are cut off.
TEST_F(GatewayRoad, UpstreamFailuresMapToTheirAnswers) {
  const std::string gateway_error = "The local gateway could not complete this request.";
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string messages =
      R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  const Headers anthropic = {{"anthropic-version", "2023-06-01"}, {"x-api-key", "k"}};
  {  // Refused: 503 on every route, the Messages one without a code.
    // Nothing listens on a fresh free port, so every forward, /health included, is refused.
    start(testing::free_port(), false);
    for (const auto& [method, target, body] : {std::tuple{"GET", "/health", ""}, std::tuple{"GET", "/v1/models", ""},
                                               std::tuple{"POST", "/v1/chat/completions", chat.c_str()}}) {
      auto answer = call(method, target, {}, body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 503u) << target;
      EXPECT_EQ(answer->body, R"({"error":{"code":"upstream_unavailable","message":")" + gateway_error +
                                  R"(","type":"gateway_error"}})");
    }
    auto answer = call("POST", "/v1/messages", anthropic, messages);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(answer->body, R"({"error":{"message":")" + gateway_error + R"(","type":"api_error"},"type":"error"})");
    gateway_.reset();
  }
  {  // An upstream that takes the request but never answers: unavailable once the deadline passes.
    // Two scripts, one for each call. Each reads the request and then waits 1 s, longer than the
    // 300 ms upstream timeout set next.
    ScriptedHttpServer upstream{std::vector<tolmak::testing::Script>(
        2, tolmak::testing::Script{step::read_request(), step::wait(1s), step::close()})};
    upstream_timeout_ = 300ms;
    start(upstream.port(), false);
    auto chat_answer = call("POST", "/v1/chat/completions", {}, chat);
    ASSERT_TRUE(chat_answer.has_value());
    EXPECT_EQ(chat_answer->status, 503u);
    EXPECT_NE(chat_answer->body.find("upstream_unavailable"), std::string::npos);
    auto messages_answer = call("POST", "/v1/messages", anthropic, messages);
    ASSERT_TRUE(messages_answer.has_value());
    EXPECT_EQ(messages_answer->status, 503u);
    EXPECT_EQ(messages_answer->body,
              R"({"error":{"message":")" + gateway_error + R"(","type":"api_error"},"type":"error"})");
    gateway_.reset();
    // Restores the default timeout for the starts that follow.
    upstream_timeout_ = kUpstreamTimeout;
  }
  {  // Error statuses: relayed as they are, or reworded on the Messages route.
    ScriptedHttpServer upstream{answer_with(http_response(500, "Internal Server Error",
                                                          {{"Content-Type", "text/plain"}}, "runtime broke"))};
    start(upstream.port(), false);
    auto relayed = call("POST", "/v1/chat/completions", {}, chat);
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->status, 500u);
    EXPECT_EQ(relayed->body, "runtime broke");
    // The status and body pass through, but text/plain fails the event-stream prefix rule, so the
    // header becomes JSON.
    EXPECT_EQ(relayed->header("Content-Type"), "application/json; charset=utf-8");
    auto reworded = call("POST", "/v1/messages", anthropic, messages);
    ASSERT_TRUE(reworded.has_value());
    EXPECT_EQ(reworded->status, 500u);
    EXPECT_EQ(reworded->body,
              R"({"error":{"message":"The local runtime returned HTTP 500.","type":"api_error"},"type":"error"})");
    gateway_.reset();
  }
  {  // Declared lengths at and over the budgets.
    // Each script serves one call in order. The first is a body of exactly 8,388,608 bytes. The
    // second declares one byte more. The third is an event stream declaring one byte over 32 MiB.
    // The fourth is an undeclared chunked body one byte over 8 MiB.
    const std::string at_8 = std::string(8'388'608, 'a');
    ScriptedHttpServer upstream{std::vector<tolmak::testing::Script>{
        answer_with(json_answer(at_8)),
        {step::read_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\nabc"), step::close()},
        {step::read_request(),
         step::send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 33554433\r\n\r\n"),
         step::close()},
        // Undeclared and one byte too long: the answer is cut off.
        {step::read_request(), step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          tolmak::testing::chunked(at_8 + "b", 1 << 20)),
         step::close()},
    }};
    start(upstream.port(), false);
    auto whole = call("POST", "/v1/chat/completions", {}, chat);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body.size(), at_8.size());
    auto declared_over = call("POST", "/v1/chat/completions", {}, chat);
    ASSERT_TRUE(declared_over.has_value());
    EXPECT_EQ(declared_over->status, 502u);
    EXPECT_NE(declared_over->body.find("upstream_response_too_large"), std::string::npos);
    auto stream_over = call("POST", "/v1/messages", anthropic,
                            R"({"model":"m","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(stream_over.has_value());
    EXPECT_EQ(stream_over->status, 502u);
    EXPECT_EQ(stream_over->body, R"({"error":{"message":")" + gateway_error + R"(","type":"api_error"},"type":"error"})");
    // With no declared length the overrun shows only while relaying, after the answer has begun,
    // so the client gets a broken response rather than a 502.
    auto cut = call("POST", "/v1/chat/completions", {}, chat);
    EXPECT_FALSE(cut.has_value());  // aborted, never a clean end
  }
}

// A Messages request is sent upstream as a chat completion and the answer is translated back. The
// content text becomes content[0].text and completion_tokens becomes usage.output_tokens. A
// streamed request gains stream_options.include_usage, so the final usage-only chunk yields
// output_tokens 5 in the event stream.
TEST_F(GatewayRoad, MessagesAreTranslatedBothWays) {
  const std::string answer =
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"tolmak3.8-27b","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})";
  const std::string stream =
      "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"tolmak3.8-27b\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hi\"},\"finish_reason\":null}]}\n\n"
      "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"tolmak3.8-27b\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"model\":\"tolmak3.8-27b\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5,\"total_tokens\":16}}\n\n"
      "data: [DONE]\n\n";
  // The first call gets the plain JSON answer, the second the event stream.
  ScriptedHttpServer upstream{std::vector<tolmak::testing::Script>{
      answer_with(json_answer(answer)),
      answer_with(http_response(200, "OK", {{"Content-Type", "text/event-stream"}}, stream)),
  }};
  add_key(kKey);
  start(upstream.port());
  // The current Anthropic SDK sends only "Authorization: Bearer"; that counts as the key header.
  const Headers headers = {{"Authorization", "Bearer " + kKey}, {"anthropic-version", "2023-06-01"}};
  auto plain = call("POST", "/v1/messages", headers,
                    R"({"model":"tolmak3.8-27b","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200u);
  auto value = json::parse(plain->body);
  ASSERT_TRUE(value.has_value()) << plain->body;
  EXPECT_EQ((*value)["content"][0]["text"], "Hello");
  EXPECT_EQ((*value)["usage"]["output_tokens"], 3);

  auto streamed = call("POST", "/v1/messages", headers,
                       R"({"model":"tolmak3.8-27b","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_NE(streamed->body.find("event: message_start"), std::string::npos);
  EXPECT_NE(streamed->body.find(R"("output_tokens":5)"), std::string::npos) << streamed->body;
  EXPECT_NE(upstream.requests().back().body.find(R"("stream_options":{"include_usage":true})"), std::string::npos);

  // Without either key header the validator refuses the request.
  start(upstream.port(), false);
  auto missing = call("POST", "/v1/messages", {{"anthropic-version", "2023-06-01"}},
                      R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 400u);
}

// Trouble reaching keys answers 503 with a temporarily-unavailable message. A missing settings
// file simply matches no key and gives 401.
TEST_F(GatewayRoad, KeyStoreTroubleIsUnavailableButNoFileIsRefused) {
  const Headers key = {{"Authorization", "Bearer " + kKey}};
  // Shortens the gateway's wait for the transaction mutex, so holding the mutex below fails the
  // call quickly.
  mutex_wait_ = 300ms;
  start(models_.port());
  {  // No settings file at all: no key matches.
    auto answer = call("GET", "/v1/models", key);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401u);
  }
  const std::string id = add_key(kKey);
  {  // The transaction mutex held elsewhere past the wait.
    config::TransactionMutexSettings settings;
    settings.name = lock_name_;
    // The mutex stays held for the rest of this block, so the gateway's wait times out.
    auto held = config::acquire_configuration_transaction_mutex(settings);
    ASSERT_TRUE(held.has_value());
    auto answer = call("GET", "/v1/models", key);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(answer->body,
              R"({"error":{"code":"invalid_api_key","message":"Local gateway authentication is temporarily unavailable.","type":"authentication_error"}})");
  }
  {  // A key that cannot be unprotected.
    // The fixture's key store fails with EIO until it is reset to 0.
    keys_->set_failing(EIO);
    auto answer = call("GET", "/v1/models", key);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503u);
    keys_->set_failing(0);
  }
  {  // Accepted: lastUsedAt is the request's milliseconds; no secret anywhere in the file.
    auto answer = call("GET", "/v1/models", key);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
    // The fixture clock has not moved in this test, so the stamp equals its starting value.
    EXPECT_EQ(last_used(id), "1765432109876");
    // No stored text begins with the key prefix vzk_, so the key itself is never written to the
    // settings file.
    EXPECT_EQ(config::testing::read_file(paths_.settings_file).find("vzk_"), std::string::npos);
  }
  {  // Settings that cannot be read.
    // Unparsable settings differ from absent ones: they give 503, not 401.
    config::testing::write_file(paths_.settings_file, "{not json");
    auto answer = call("GET", "/v1/models", key);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503u);
  }
}

}  // namespace
}  // namespace tolmak::gateway
