/*
 * Pretends to be a llama-server with a model loaded, shaped by ServeOptions and the Scenario.
 * serve writes the before-bind output bursts and fails like the real server when the model path is
 * not a regular file. It then binds and prints the listening line, writes the after-bind bursts
 * and arms the timed exit. After that it accepts connections forever, each handled on a detached
 * thread by one shared Server. Server answers from the request target alone: it reports 503 until
 * load_ms has passed since it was built, and the scenario can replace the model, metrics and slots
 * answers or make connections hang or get garbage.
 */
#include "serve_mode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fake_llama {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Any status not listed gets the reason phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string response(int status, const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string json_error(int code, const std::string& message, const std::string& type) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The request line's target, after reading the head (bodies are not needed here).
std::optional<std::string> read_target(int fd) {
  std::string head;
  char buffer[4096];
  // The head is read up to a 1 MiB limit, and a longer one drops the request.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.size() > (1u << 20)) return std::nullopt;
  }
  // The target is the text between the first two spaces, query string included, so "/health?x"
  // gets a 404 once loading is over.
  const std::size_t first = head.find(' ');
  const std::size_t second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  return head.substr(first + 1, second - first - 1);
}

// Nothing changes after construction, so handler threads share one Server without locks. started_
// is taken in the constructor, which runs after the bind.
class Server {
 public:
  Server(const ServeOptions& options, const Scenario& scenario)
      : options_(options), scenario_(scenario), started_(SteadyClock::now()) {}

  void handle(int fd) {
    // With hang_serve, every connection's thread sleeps forever, so connections are accepted but
    // never answered or closed.
    if (scenario_.hang_serve) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    auto target = read_target(fd);
    if (target) {
      if (*target == "/health" && scenario_.health_garbage) {
        send_all(fd, "this is not HTTP\r\n\r\n");
      } else {
        send_all(fd, answer(*target));
      }
    }
    ::close(fd);
  }

 private:
  // With load_ms 200, every path gets 503 during the first 200 ms; with 0 the server never reports
  // loading.
  bool loading() const {
    return SteadyClock::now() - started_ < std::chrono::milliseconds(scenario_.load_ms);
  }

  // The alias wins; otherwise the model path's file name is used, so "/m/a/b.gguf" gives "b.gguf".
  std::string model_id() const {
    if (!options_.alias.empty()) return options_.alias;
    return std::filesystem::path(options_.model).filename().string();
  }

  std::string answer(const std::string& target) const {
    if (loading()) return response(503, "application/json; charset=utf-8", json_error(503, "Loading model", "unavailable_error"));
    if (target == "/health") return response(200, "application/json; charset=utf-8", R"({"status":"ok"})");
    if (target == "/v1/models" || target == "/models") {
      nlohmann::json data = nlohmann::json::array();
      // model_ids replaces the default one-entry list, and an empty list gives empty data.
      for (const std::string& id : scenario_.model_ids.value_or(std::vector<std::string>{model_id()})) {
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1760000000}, {"owned_by", "llamacpp"}});
      }
      return response(200, "application/json; charset=utf-8", nlohmann::json{{"object", "list"}, {"data", data}}.dump());
    }
    if (target == "/metrics") {
      // Either override takes over, even without the metrics option; a missing status is 200 and
      // missing text is empty.
      if (scenario_.metrics_status || scenario_.metrics_text) {
        return response(scenario_.metrics_status.value_or(200), "text/plain; version=0.0.4",
                        scenario_.metrics_text.value_or(""));
      }
      if (!options_.metrics) {
        return response(501, "application/json; charset=utf-8",
                        json_error(501, "This server does not support metrics endpoint. Start it with `--metrics`",
                                   "not_supported_error"));
      }
      return response(200, "text/plain; version=0.0.4",
                       "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
                       "# TYPE llamacpp:prompt_tokens_total counter\n"
                       "llamacpp:prompt_tokens_total 120\n"
                       "llamacpp:prompt_tokens_seconds_total 0.5\n"
                       "llamacpp:tokens_predicted_total 300\n"
                       "llamacpp:tokens_predicted_seconds_total 12\n"
                       "# TYPE llamacpp:prompt_tokens_seconds gauge\n"
                       "llamacpp:prompt_tokens_seconds 240\n"
                       "llamacpp:predicted_tokens_seconds 25\n");
    }
    if (target == "/slots") {
      // A missing slots status is 200 and a missing body is "[]".
      if (scenario_.slots_status || scenario_.slots_body) {
        return response(scenario_.slots_status.value_or(200), "application/json; charset=utf-8",
                        scenario_.slots_body.value_or("[]"));
      }
      nlohmann::json slots = nlohmann::json::array();
      // One idle slot for each parallel sequence, each one with the configured context size.
      for (std::uint32_t i = 0; i < options_.parallel; ++i) {
        slots.push_back({{"id", i}, {"n_ctx", options_.ctx_size}, {"is_processing", false}});
      }
      return response(200, "application/json; charset=utf-8", slots.dump());
    }
    return response(404, "application/json; charset=utf-8", json_error(404, "File Not Found", "not_found_error"));
  }

  ServeOptions options_;
  Scenario scenario_;
  SteadyClock::time_point started_;
};

// A detached timer thread. With a signal set, it first sends that signal to its own process; if
// the process survives, _exit ends it with exit_code, skipping atexit handlers and stream flushes.
void schedule_exit(const Scenario& scenario) {
  if (!scenario.exit_after_ms) return;
  std::thread([ms = *scenario.exit_after_ms, code = scenario.exit_code, signal = scenario.exit_signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (signal != 0) ::kill(::getpid(), signal);
    ::_exit(code);
  }).detach();
}

}  // namespace

int serve(const ServeOptions& options, const Scenario& scenario) {
  write_bursts(scenario, false);
  // Checked before binding, so a missing model means the port is never bound and the listening
  // line is never printed. An empty model path skips the check.
  if (!options.model.empty() && !std::filesystem::is_regular_file(options.model)) {
    std::cerr << "gguf_init_from_file_impl: failed to open GGUF file '" << options.model << "'\n"
              << "srv    load_model: failed to load model, '" << options.model << "'\n";
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::cerr << "couldn't bind HTTP server socket, hostname: " << options.host << ", port: " << options.port << '\n';
    return 1;
  }
  std::cout << "main: server is listening on http://" << options.host << ':' << options.port << '\n' << std::flush;
  // The after-bind bursts come after the listening line.
  write_bursts(scenario, true);
  schedule_exit(scenario);
  // A static pointer lets the lambda reach the Server without capturing it.
  static Server* server = new Server(options, scenario);  // lives until the process ends
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] { server->handle(fd); }).detach();
  }
}

}  // namespace fake_llama
