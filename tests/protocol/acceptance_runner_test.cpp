/*
 * Runs run_protocol_acceptance against a ScriptedHttpServer on loopback, where connection k is
 * answered by script k, and compares both the five-row report and the raw requests the server
 * recorded. A passing run sends six requests in a fixed order: GET /health, GET /v1/models, then
 * four POSTs to /v1/chat/completions. Those POSTs are a plain chat, a streaming chat with usage, a
 * forced Read tool call, and a continuation that carries the tool results. Table-driven scenarios
 * swap one connection's script and list only the report rows that change. They also check how many
 * of the six requests were actually sent. Further tests cover time-outs, the body-size limit, the
 * machine-compatibility gate and the finish-reason helpers.
 */
#include "protocol/acceptance_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "protocol/acceptance_checks.hpp"
#include "protocol/acceptance_command.hpp"
#include "protocol/acceptance_requests.hpp"
#include "support/protocol_test_support.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::protocol {
namespace {

using namespace std::chrono_literals;
using test::ExpectedIssue;
using test::parse_json;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::RecordedRequest;
using tolmak::testing::Script;
using tolmak::testing::ScriptedHttpServer;
namespace step = tolmak::testing::step;

using Id = AcceptanceCheckId;

// --- What the scripted server answers -----------------------------------------

// Listed first, with a leading and a trailing space and a quotation mark:
// every later request must carry it exactly.
constexpr std::string_view kModelId = " m\"x ";
// The first data entry's id equals kModelId, and that is the id the later requests must carry; the
// entry "other" is never used.
constexpr const char* kModels = R"({"object":"list","data":[{"id":" m\"x ","object":"model"},{"id":"other"}]})";
// Its finish_reason "stop" and its model become the observed values of the non-streaming row; the
// model is not the id that was sent.
constexpr const char* kPlainAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"tolmak3.8-27b","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Acknowledged."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";
// all_passed expects data_event_count 4 from these five data lines, so the [DONE] line is not
// counted. The usage-only final chunk supplies prompt_tokens 12 and completion_tokens 3.
constexpr const char* kStream =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Ack\"},\"finish_reason\":null}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"nowledged.\"},\"finish_reason\":null}]}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3,\"total_tokens\":15}}\n\n"
    "data: [DONE]\n\n";
// Tool calls as the server writes them: id first, with arguments as a JSON-encoded string.
#define READ_CALL(id) R"({"id":")" id R"(","type":"function","function":{"name":"Read","arguments":"{\"path\":\"README.md\"}"}})"
#define SEARCH_CALL(id) R"({"id":")" id R"(","type":"function","function":{"name":"Search","arguments":"{\"q\":1}"}})"
// `calls` is pasted as-is into the tool_calls array, so several calls must be joined with a
// literal comma; `finish` becomes finish_reason.
#define FORCED_ANSWER(calls, finish) \
  R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" calls R"(]},"finish_reason":")" finish R"("}]})"
constexpr const char* kContinuationAnswer =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"The fixture says hello."},"finish_reason":"stop"}]})";

// A non-200 status gets a generic reason phrase; only the status code differs between answers.
std::string json_answer(std::string_view body, unsigned status = 200) {
  return http_response(status, status == 200 ? "OK" : "Status", {{"Content-Type", "application/json"}}, body);
}

std::string sse_answer(std::string_view body) {
  return http_response(200, "OK", {{"Content-Type", "text/event-stream"}}, body);
}

// Connection k answers request k of a run that passes every check.
std::vector<Script> passing_scripts() {
  // Six scripts, one per request, in the order the runner sends them.
  return {answer_with(json_answer(R"({"status":"ok"})")), answer_with(json_answer(kModels)),
          answer_with(json_answer(kPlainAnswer)),         answer_with(sse_answer(kStream)),
          answer_with(json_answer(FORCED_ANSWER(READ_CALL("call_1"), "tool_calls"))),
          answer_with(json_answer(kContinuationAnswer))};
}

// --- What the runner must send ------------------------------------------------

const std::string kModelJson = R"(" m\"x ")";
// The tool as the runner must send it, with keys sorted at every level (description, name,
// parameters; function before type), unlike the server's answers.
const std::string kReadTool =
    R"({"function":{"description":"Read a virtual test fixture. This never accesses a real file.","name":"Read",)"
    R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"})";
const std::string kPlainMessages = R"([{"content":"Reply with a short acknowledgement.","role":"user"}])";
const std::string kForcedUser =
    R"({"content":"Use the declared Read tool for the virtual fixture README.md. Do not access a real file.","role":"user"})";
// Request bodies also use sorted keys: messages, model, stream.
const std::string kTableA = R"({"messages":)" + kPlainMessages + R"(,"model":)" + kModelJson + R"(,"stream":false})";
// Streaming adds stream true and asks for usage through stream_options.include_usage.
const std::string kTableB = R"({"messages":)" + kPlainMessages + R"(,"model":)" + kModelJson +
                            R"(,"stream":true,"stream_options":{"include_usage":true}})";
// The forced call adds tool_choice "required" and declares the single Read tool.
const std::string kTableC = R"({"messages":[)" + kForcedUser + R"(],"model":)" + kModelJson +
                            R"(,"stream":false,"tool_choice":"required","tools":[)" + kReadTool + "]}";

// The continuation: the assistant message carries `calls`, then `tool_messages`.
std::string table_d(std::string_view calls, std::string_view tool_messages) {
  // The continuation repeats the forced user message and declares the tool again, but has no
  // tool_choice. The assistant message has null content and echoes the calls.
  return R"({"messages":[)" + kForcedUser + R"(,{"content":null,"role":"assistant","tool_calls":[)" + std::string(calls) +
         "]}," + std::string(tool_messages) + R"(],"model":)" + kModelJson + R"(,"stream":false,"tools":[)" + kReadTool +
         "]}";
}
// The same call as READ_CALL, re-serialized with sorted keys: function before id before type, and
// arguments before name.
#define SENT_READ_CALL(id) R"({"function":{"arguments":"{\"path\":\"README.md\"}","name":"Read"},"id":")" id R"(","type":"function"})"
#define SENT_SEARCH_CALL(id) R"({"function":{"arguments":"{\"q\":1}","name":"Search"},"id":")" id R"(","type":"function"})"
// Each tool call gets one tool message with fixed fixture content, linked by tool_call_id.
#define TOOL_MESSAGE(id) R"({"content":"fixture README content","role":"tool","tool_call_id":")" id R"("})"

std::string get_bytes(std::uint16_t port, std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// Headers come in a fixed order (Host, Content-Type, Connection, Content-Length), and
// Content-Length is the byte size of the body. For example, a 20-byte body gives "Content-Length:
// 20".
std::string post_bytes(std::uint16_t port, std::string_view body) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// --- Expected reports -------------------------------------------------------------

AcceptanceCheckResult passed(Id id, std::string_view summary, ObservedValues observed) {
  // A passed row never has an error.
  return {id, AcceptanceCheckState::Passed, std::string(summary), std::move(observed), std::nullopt};
}

// Built through new_failed_check_result so the summary matches the one the runner produces.
AcceptanceCheckResult failed(Id id, const ExpectedIssue& issue) { return new_failed_check_result(id, issue.issue()); }

AcceptanceCheckResult skipped(Id id, std::string_view summary) {
  return {id, AcceptanceCheckState::Skipped, std::string(summary), {}, std::nullopt};
}

// The expected report for passing_scripts(). Row 0 keeps kModelId with its spaces and quote
// intact, and row 1's model_id is the model named in the chat answer.
AcceptanceReport all_passed() {
  return {{
      passed(Id::HealthAndModels, kHealthAndModelsPassedSummary,
             {{"health_status", "200"}, {"model_id", std::string(kModelId)}, {"models_status", "200"}}),
      passed(Id::NonStreamingChat, kNonStreamingChatPassedSummary,
             {{"finish_reason", "stop"}, {"model_id", "tolmak3.8-27b"}}),
      passed(Id::StreamingChatAndUsage, kStreamingChatPassedSummary,
             {{"completion_tokens", "3"}, {"data_event_count", "4"}, {"prompt_tokens", "12"}}),
      passed(Id::ForcedToolCall, kForcedToolCallPassedSummary, {{"function_name", "Read"}, {"tool_call_id", "call_1"}}),
      passed(Id::ToolResultContinuation, "工具结果续轮通过", {{"finish_reason", "stop"}, {"tool_result_count", "1"}}),
  }};
}

// health_and_models failed with `issue`, the other four skipped.
std::vector<AcceptanceCheckResult> after_health_failure(const ExpectedIssue& issue) {
  // After a health or models failure, the four later checks are skipped with the same summary.
  std::vector<AcceptanceCheckResult> results = {failed(Id::HealthAndModels, issue)};
  for (Id id : {Id::NonStreamingChat, Id::StreamingChatAndUsage, Id::ForcedToolCall, Id::ToolResultContinuation}) {
    results.push_back(skipped(id, kSkippedAfterHealthSummary));
  }
  return results;
}

AcceptanceReport all_passed_except(const std::vector<AcceptanceCheckResult>& changed) {
  AcceptanceReport report = all_passed();
  // Indexes rows by enum value, so each id's underlying value must equal its row position in
  // all_passed (HealthAndModels at 0 through ToolResultContinuation at 4).
  for (const AcceptanceCheckResult& result : changed) report.checks[static_cast<std::size_t>(result.id)] = result;
  return report;
}

// The port is kept because the expected raw requests put it in their Host header.
struct RunRecord {
  AcceptanceReport report;
  std::vector<RecordedRequest> requests;
  std::uint16_t port = 0;
};

// The server exists only inside this call, so its recorded requests are copied out before it is
// destroyed.
RunRecord run_against(std::vector<Script> scripts, std::chrono::milliseconds timeout = 5s) {
  ScriptedHttpServer server(std::move(scripts));
  RunRecord run;
  run.port = server.port();
  // The config takes the time-out first and the port second.
  run.report = run_protocol_acceptance(AcceptanceRunConfig{timeout, server.port()});
  run.requests = server.requests();
  return run;
}

// Reduces each request to "METHOD target" so tests can check which requests were sent without
// comparing their bodies.
std::vector<std::string> targets_of(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> targets;
  for (const RecordedRequest& r : requests) targets.push_back(r.method + " " + r.target);
  return targets;
}

// The full request order of a passing run; scenarios compare only its first `sent` entries.
const std::vector<std::string> kRunTargets = {"GET /health",
                                              "GET /v1/models",
                                              "POST /v1/chat/completions",
                                              "POST /v1/chat/completions",
                                              "POST /v1/chat/completions",
                                              "POST /v1/chat/completions"};

// --- Tests ---------------------------------------------------------------------------

TEST(AcceptanceRunnerTest, NothingListening) {
  // With nothing listening, the health request fails with acceptance_request_failed, and the other
  // four rows are skipped without sending anything.
  const AcceptanceReport report =
      run_protocol_acceptance(AcceptanceRunConfig{5s, ScriptedHttpServer::unused_port()});
  EXPECT_EQ(
      serialize_acceptance_report(report),
      R"({"checks":[{"id":"health_and_models","state":"failed","summary":"验收失败","observed":{},"error":{"code":"acceptance_request_failed","path":"loopback","message":"local loopback request failed or timed out"}},{"id":"non_streaming_chat","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null},{"id":"streaming_chat_and_usage","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null},{"id":"forced_tool_call","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null},{"id":"tool_result_continuation","state":"skipped","summary":"健康检查或模型发现未通过，未发送后续请求","observed":{},"error":null}]})");
}

TEST(AcceptanceRunnerTest, FailedHealthStillAsksForModelsThenStops) {
  // Every connection is dropped unanswered.
  ScriptedHttpServer server(Script{step::read_request(), step::close()});
  const AcceptanceReport report = run_protocol_acceptance(AcceptanceRunConfig{5s, server.port()});
  // The health request fails, but /v1/models is still requested. After that nothing more is sent,
  // so exactly two connections are accepted.
  EXPECT_EQ(report.checks, after_health_failure({"acceptance_request_failed", "loopback",
                                                 "local loopback request failed or timed out"}));
  EXPECT_EQ(targets_of(server.requests()), (std::vector<std::string>{"GET /health", "GET /v1/models"}));
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(AcceptanceRunnerTest, AllChecksPassWithExactRequests) {
  const RunRecord run = run_against(passing_scripts());
  EXPECT_EQ(serialize_acceptance_report(run.report), serialize_acceptance_report(all_passed()));
  const std::vector<std::string> expected = {
      get_bytes(run.port, "/health"),
      get_bytes(run.port, "/v1/models"),
      post_bytes(run.port, kTableA),
      post_bytes(run.port, kTableB),
      post_bytes(run.port, kTableC),
      post_bytes(run.port, table_d(SENT_READ_CALL("call_1"), TOOL_MESSAGE("call_1"))),
  };
  ASSERT_EQ(run.requests.size(), expected.size());
  // The index is added to a failure message to show which request differed.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.requests[i].raw, expected[i]) << "request " << i;
}

TEST(AcceptanceRunnerTest, EveryCallOfTheForcedAnswerIsAnswered) {
  std::vector<Script> scripts = passing_scripts();
  // Search comes before Read in the forced answer, yet the forced-call row reports the Read call
  // (call_r). The continuation answers both calls, giving a tool_result_count of 2.
  scripts[4] = answer_with(json_answer(FORCED_ANSWER(SEARCH_CALL("call_s") "," READ_CALL("call_r"), "tool_calls")));
  const RunRecord run = run_against(std::move(scripts));
  EXPECT_EQ(serialize_acceptance_report(run.report),
            serialize_acceptance_report(all_passed_except({
                passed(Id::ForcedToolCall, kForcedToolCallPassedSummary,
                       {{"function_name", "Read"}, {"tool_call_id", "call_r"}}),
                passed(Id::ToolResultContinuation, "工具结果续轮通过",
                       {{"finish_reason", "stop"}, {"tool_result_count", "2"}}),
            })));
  ASSERT_EQ(run.requests.size(), 6u);
  // Both calls are echoed in the order the server gave them, and each one gets its own tool
  // message in that same order.
  EXPECT_EQ(run.requests[5].body, table_d(SENT_SEARCH_CALL("call_s") "," SENT_READ_CALL("call_r"),
                                          TOOL_MESSAGE("call_s") "," TOOL_MESSAGE("call_r")));
}

TEST(AcceptanceRunnerTest, Scenarios) {
  // largest_readable is kLocalApiBodyLimit - 1 bytes long and too_large is exactly
  // kLocalApiBodyLimit bytes, so a body whose size equals the limit is already refused.
  const std::string limit_pad(kLocalApiBodyLimit - 1 - std::string_view(kPlainAnswer).size(), ' ');
  const std::string largest_readable = std::string(kPlainAnswer) + limit_pad;
  const std::string too_large = largest_readable + " ";
  const ExpectedIssue request_failed{"acceptance_request_failed", "loopback", "local loopback request failed or timed out"};
  const ExpectedIssue unreadable{"acceptance_response_unreadable", "loopback",
                                 "local response could not be read within the safety limit"};
  const auto models_issue = [](const char* path, const char* message) {
    return ExpectedIssue{"invalid_models_response", path, message};
  };
  // The failure message ends with the status that was received, for example "expected HTTP 200,
  // received 302".
  const auto chat_status = [](const char* status) {
    return ExpectedIssue{"unexpected_http_status", "/v1/chat/completions", std::string("expected HTTP 200, received ") + status};
  };
  const ExpectedIssue expected_stop{"unexpected_finish_reason", "$.choices[0].finish_reason", "expected stop finish reason"};

  // Each case swaps out some connections' scripts, then expects only the listed rows to differ
  // from all passed and the first `sent` requests to have arrived.
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, Script>> scripts;  // replaces the passing script of that connection
    std::vector<AcceptanceCheckResult> changed;            // rows that differ from all passed
    std::size_t sent;                                      // requests the server must have received
  };
  // A health failure still lets /v1/models go out. A models answer whose first id is missing or
  // blank is rejected even when a later id is valid. One failed chat check does not stop the
  // checks after it, except that a failed forced call skips the continuation and sends five
  // requests. Redirects are not followed. The size limit holds with and without chunked transfer:
  // largest_readable passes even with chunk framing added, so the framing bytes do not count
  // toward it. A byte that is not valid UTF-8 makes the response unreadable.
  const std::vector<Case> cases = {
      {"health 503 with models fine",
       {{0, answer_with(json_answer("{}", 503))}},
       after_health_failure({"unexpected_http_status", "/health", "expected HTTP 200, received 503"}),
       2},
      {"models data empty",
       {{1, answer_with(json_answer(R"({"data":[]})"))}},
       after_health_failure(models_issue("$.data[0]", "expected at least one model object")),
       2},
      {"models without data",
       {{1, answer_with(json_answer(R"({"object":"list"})"))}},
       after_health_failure(models_issue("$.data", "expected a non-empty OpenAI models data array")),
       2},
      {"models a top-level array",
       {{1, answer_with(json_answer(R"([{"id":"m"}])"))}},
       after_health_failure(models_issue("$.data", "expected a non-empty OpenAI models data array")),
       2},
      {"first model id of two spaces",
       {{1, answer_with(json_answer(R"({"data":[{"id":"  "},{"id":"m"}]})"))}},
       after_health_failure(models_issue("$.data[0].id", "model id is required")),
       2},
      {"first model an empty object",
       {{1, answer_with(json_answer(R"({"data":[{},{"id":"m"}]})"))}},
       after_health_failure(models_issue("$.data[0].id", "model id is required")),
       2},
      {"plain chat dropped before its head; later checks still run",
       {{2, Script{step::read_request(), step::close()}}},
       {failed(Id::NonStreamingChat, request_failed)},
       6},
      {"plain chat redirected: the Location is not followed",
       {{2, answer_with(http_response(302, "Found", {{"Location", "/v1/elsewhere"}}, ""))}},
       {failed(Id::NonStreamingChat, chat_status("302"))},
       6},
      {"stream redirected",
       {{3, answer_with(http_response(302, "Found", {{"Location", "/v1/elsewhere"}}, ""))}},
       {failed(Id::StreamingChatAndUsage, chat_status("302"))},
       6},
      {"stream answered 400: body not examined",
       {{3, answer_with(http_response(400, "Bad Request", {}, "data: {not json\n\n"))}},
       {failed(Id::StreamingChatAndUsage, chat_status("400"))},
       6},
      {"forced call answered 500 with a JSON error",
       {{4, answer_with(json_answer(R"({"error":{"message":"boom","type":"server_error"}})", 500))}},
       {failed(Id::ForcedToolCall, chat_status("500")), skipped(Id::ToolResultContinuation, kSkippedAfterToolCallSummary)},
       5},
      {"plain finish reason length",
       {{2, answer_with(json_answer(
                R"({"choices":[{"message":{"content":"Acknowledged, but cut"},"finish_reason":"length"}]})"))}},
       {failed(Id::NonStreamingChat, expected_stop)},
       6},
      {"first stream finish reason length, last stop",
       {{3, answer_with(sse_answer(
                "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\n\n"
                "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
                "\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n"
                "data: [DONE]\n\n"))}},
       {failed(Id::StreamingChatAndUsage,
               {"unexpected_finish_reason", "sse.data[].choices[].finish_reason", "expected stop finish reason"})},
       6},
      {"forced call finishing with stop",
       {{4, answer_with(json_answer(FORCED_ANSWER(READ_CALL("call_1"), "stop")))}},
       {failed(Id::ForcedToolCall,
               {"unexpected_finish_reason", "$.choices[0].finish_reason", "expected tool_calls finish reason"}),
        skipped(Id::ToolResultContinuation, kSkippedAfterToolCallSummary)},
       5},
      {"continuation finishing with length",
       {{5, answer_with(json_answer(
                R"({"choices":[{"message":{"content":"The fixture"},"finish_reason":"length"}]})"))}},
       {failed(Id::ToolResultContinuation, expected_stop)},
       6},
      {"largest readable body is judged", {{2, answer_with(json_answer(largest_readable))}}, {}, 6},
      {"body at the limit, declared", {{2, answer_with(json_answer(too_large))}},
       {failed(Id::NonStreamingChat, unreadable)}, 6},
      {"body at the limit, chunked",
       {{2, answer_with(http_response(200, "OK", {{"Transfer-Encoding", "chunked"}},
                                      tolmak::testing::chunked(too_large, 65536)))}},
       {failed(Id::NonStreamingChat, unreadable)},
       6},
      {"largest readable body, chunked",
       {{2, answer_with(http_response(200, "OK", {{"Transfer-Encoding", "chunked"}},
                                      tolmak::testing::chunked(largest_readable, 65536)))}},
       {},
       6},
      {"body not UTF-8",
       {{2, answer_with(json_answer("{\"choices\":[{\"message\":{\"content\":\"\xff\"},\"finish_reason\":\"stop\"}]}"))}},
       {failed(Id::NonStreamingChat, unreadable)},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Script> scripts = passing_scripts();
    // Connections not listed in the case keep their passing script.
    for (const auto& [index, script] : c.scripts) scripts[index] = script;
    const RunRecord run = run_against(std::move(scripts));
    EXPECT_EQ(serialize_acceptance_report(run.report), serialize_acceptance_report(all_passed_except(c.changed)));
    // For example, sent 5 means the continuation POST was never made.
    EXPECT_EQ(targets_of(run.requests), std::vector<std::string>(kRunTargets.begin(), kRunTargets.begin() + c.sent));
  }
}

TEST(AcceptanceRunnerTest, TimeOutsAndBrokenBodies) {
  const ExpectedIssue request_failed{"acceptance_request_failed", "loopback", "local loopback request failed or timed out"};
  const ExpectedIssue unreadable{"acceptance_response_unreadable", "loopback",
                                 "local response could not be read within the safety limit"};
  // Declares a 100-byte body but delivers only 10 bytes, so the body can never complete.
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":";
  struct Case {
    const char* name;
    Script health;
    ExpectedIssue issue;
  };
  // The head matters: a stall before the head counts as a failed request, while a stall or close
  // after the head counts as an unreadable response.
  const std::vector<Case> cases = {
      {"hang before the head", {step::read_request(), step::wait(3s)}, request_failed},
      {"head, then a stalled body", {step::read_request(), step::send(partial), step::wait(3s)}, unreadable},
      {"connection closed mid-body", {step::read_request(), step::send(partial), step::close()}, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Script> scripts = passing_scripts();
    scripts[0] = c.health;
    // Timed across the whole run_against call; a runner that waited out the server's 3s stalls
    // instead of its 300ms time-out would go over the bound.
    const auto started = std::chrono::steady_clock::now();
    const RunRecord run = run_against(std::move(scripts), 300ms);
    EXPECT_EQ(run.report.checks, after_health_failure(c.issue));
    // Two exchanges at most, each bounded by the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
}

TEST(AcceptanceRunnerTest, CommandRefusesOnAnIncompatibleMachineBeforeSending) {
  ScriptedHttpServer server(passing_scripts());
  // Built from true, the compatibility state makes the command return kIncompatibleMachineText
  // without opening any connection. That leaves the scripts unused for the run that follows on the
  // same server.
  auto refused = run_existing_local_acceptance(MachineCompatibilityState{true}, {5s, server.port()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kIncompatibleMachineText);
  EXPECT_EQ(server.connections_accepted(), 0u);

  // Built from false, the command runs the full acceptance and returns the all-passed report.
  auto report = run_existing_local_acceptance(MachineCompatibilityState{false}, {5s, server.port()});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, all_passed());
}

TEST(AcceptanceRunnerTest, ForcedToolCallRequestBody) {
  // The body builder alone produces the same sorted-key body as kTableC, here with model "m".
  EXPECT_EQ(
      json::dump_compact(build_forced_tool_call_request("m", forced_tool_call_messages())),
      R"({"messages":[{"content":"Use the declared Read tool for the virtual fixture README.md. Do not access a real file.","role":"user"}],"model":"m","stream":false,"tool_choice":"required","tools":[{"function":{"description":"Read a virtual test fixture. This never accesses a real file.","name":"Read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"}]})");
}

// --- The finish-reason gates -----------------------------------------------------------

TEST(AcceptanceRunnerTest, FirstStreamFinishReason) {
  struct Case {
    const char* name;
    const char* events;  // a JSON array of events
    std::optional<std::string> reason;
  };
  // Only the first element of each event's choices array is read. Events with missing, null,
  // non-array or empty choices are passed over, as are a non-object first choice and a
  // finish_reason that is null or not a string. The first string found is returned unchanged, even
  // when it has a leading space or is empty.
  const std::vector<Case> cases = {
      {"none", "[]", std::nullopt},
      {"events passed over",
       R"([{},{"choices":null},{"choices":[]},{"choices":{"finish_reason":"a"}},{"choices":[1]},)"
       R"({"choices":[{}]},{"choices":[{"finish_reason":null}]},{"choices":[{"finish_reason":7}]},)"
       R"({"choices":[{"index":0},{"finish_reason":"second choice"}]}])",
       std::nullopt},
      {"first string wins", R"([{"choices":[{"finish_reason":null}]},{"choices":[{"finish_reason":" length"}]},)"
                            R"({"choices":[{"finish_reason":"stop"}]}])",
       " length"},
      {"empty string counts", R"([{"choices":[{"finish_reason":""}]},{"choices":[{"finish_reason":"stop"}]}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value events = parse_json(c.events);
    // The parsed array is copied into a vector, because the function takes a list of events.
    const std::vector<json::Value> list(events.begin(), events.end());
    EXPECT_EQ(first_stream_finish_reason(list), c.reason);
  }
}

TEST(AcceptanceRunnerTest, FinishReasonGates) {
  const AcceptanceCheckResult ok = passed(Id::NonStreamingChat, kNonStreamingChatPassedSummary, {{"model_id", "m"}});
  const AcceptanceCheckResult not_passed = failed(Id::NonStreamingChat, {"c", "p", "m"});
  const AcceptanceCheckResult wrong_finish =
      failed(Id::NonStreamingChat, {"unexpected_finish_reason", "$.choices[0].finish_reason", "expected stop finish reason"});
  struct Case {
    const char* name;
    AcceptanceCheckResult result;
    const char* answer;
    AcceptanceCheckResult expected;
  };
  // A result that has not passed is returned untouched. A passed result stays passed only if
  // choices[0].finish_reason matches the expected value byte for byte; a missing reason or no
  // choices fails the same way. The message names the expected reason.
  const std::vector<Case> cases = {
      {"matching", ok, R"({"choices":[{"message":{},"finish_reason":"stop"}]})", ok},
      {"not passed is kept", not_passed, R"({"choices":[{"message":{},"finish_reason":"length"}]})", not_passed},
      {"other reason", ok, R"({"choices":[{"message":{},"finish_reason":"length"}]})", wrong_finish},
      {"compared byte for byte", ok, R"({"choices":[{"message":{},"finish_reason":"stop "}]})", wrong_finish},
      {"absent", ok, R"({"choices":[{"message":{}}]})", wrong_finish},
      {"answer invalid", ok, R"({"choices":[]})", wrong_finish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(require_finish_reason(c.result, parse_json(c.answer), "stop"), c.expected);
  }

  // The stream gate reads the first string finish reason from the SSE data events. A single stop
  // event passes even without [DONE]; a stream with no reason, or with no data event at all, fails
  // at the sse path.
  const AcceptanceCheckResult stream_ok =
      passed(Id::StreamingChatAndUsage, kStreamingChatPassedSummary, {{"data_event_count", "2"}});
  const AcceptanceCheckResult stream_wrong = failed(
      Id::StreamingChatAndUsage, {"unexpected_finish_reason", "sse.data[].choices[].finish_reason", "expected stop finish reason"});
  EXPECT_EQ(require_stream_finish_reason(stream_ok, "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n", "stop"),
            stream_ok);
  EXPECT_EQ(require_stream_finish_reason(stream_ok, "data: {\"choices\":[{}]}\n\ndata: [DONE]\n\n", "stop"),
            stream_wrong);
  EXPECT_EQ(require_stream_finish_reason(stream_ok, "bad line\n", "stop"), stream_wrong);
}

}  // namespace
}  // namespace tolmak::protocol
