// Duration of one acceptance run: against a loopback server that answers
// every request at once with a passing answer, and with nothing listening.
// Prints figures only.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/acceptance_runner.hpp"
#include "support/scripted_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using tolmak::protocol::AcceptanceCheckState;
using tolmak::protocol::AcceptanceReport;
using tolmak::protocol::AcceptanceRunConfig;
using tolmak::testing::answer_with;
using tolmak::testing::http_response;
using tolmak::testing::Script;
using tolmak::testing::ScriptedHttpServer;

// Wraps a JSON body in a 200 answer with the JSON content type. Every scripted answer uses it
// except the streamed one.
std::string json_answer(std::string_view body) {
  return http_response(200, "OK", {{"Content-Type", "application/json"}}, body);
}

// One passing answer per scripted step. The streamed answer sends two content chunks, then a usage
// chunk with an empty choices list, then [DONE].
std::vector<Script> passing_scripts() {
  return {
      answer_with(json_answer(R"({"status":"ok"})")),
      answer_with(json_answer(R"({"object":"list","data":[{"id":"tolmak3.8-27b","object":"model"}]})")),
      answer_with(json_answer(R"({"model":"tolmak3.8-27b","choices":[{"index":0,"message":{"role":"assistant",)"
                              R"("content":"Acknowledged."},"finish_reason":"stop"}]})")),
      answer_with(http_response(
          200, "OK", {{"Content-Type", "text/event-stream"}},
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Ack\"},\"finish_reason\":null}]}\n\n"
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
          "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n\n"
          "data: [DONE]\n\n")),
      answer_with(json_answer(R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function",)"
                              R"("function":{"name":"Read","arguments":"{\"path\":\"README.md\"}"}}]},)"
                              R"("finish_reason":"tool_calls"}]})")),
      answer_with(json_answer(R"({"choices":[{"message":{"content":"The fixture says hello."},"finish_reason":"stop"}]})")),
  };
}

// Counts only checks whose state is Passed; checks in any other state add nothing.
int passed_checks(const AcceptanceReport& report) {
  int n = 0;
  for (const auto& check : report.checks) n += check.state == AcceptanceCheckState::Passed ? 1 : 0;
  return n;
}

template <typename Run>
void measure(const char* label, int rounds, Run run) {
  int passed = 0;
  const auto start = std::chrono::steady_clock::now();
  // `passed` is overwritten on each round, so the printed count is that of the last run, not a sum
  // over all rounds.
  for (int r = 0; r < rounds; ++r) passed = passed_checks(run());
  // The time covers all rounds, including any setup done inside `run`, and is then divided per
  // run: for example, 400 ms over 200 rounds prints 2.000 ms.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-36s %8.3f ms per run  (%d runs, %d checks passed)\n", label, ms / rounds, rounds, passed);
}

}  // namespace

int main() {
  constexpr int kRounds = 200;
  // Each round builds a fresh server with a fresh set of scripts, so building it is part of the
  // timed figure.
  measure("instant scripted server", kRounds, [] {
    ScriptedHttpServer server(passing_scripts());
    return tolmak::protocol::run_protocol_acceptance(AcceptanceRunConfig{5s, server.port()});
  });
  // The port is picked once, outside the timed loop, and every round of the second measurement
  // reuses it.
  const auto unused = ScriptedHttpServer::unused_port();
  measure("nothing listening", kRounds,
          [&] { return tolmak::protocol::run_protocol_acceptance(AcceptanceRunConfig{5s, unused}); });
  return 0;
}
