/*
 * Runs a threaded HTTP server that plays a test script. run_script_mode reads option pairs and the
 * script into a Settings that lives for the whole process, publishes it through g_settings, then
 * accepts connections and gives each to handle on a detached thread. handle reads one request,
 * logs it, and answers from the first scripted Route whose method, path and remaining uses match,
 * or else with built-in answers for the preflight, health, the model list and chat completions.
 * Handler threads share Settings at the same time, so route use counters are atomic and log
 * appends go through g_log_mutex.
 */
#include "script_mode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace fake_llama {
namespace {

using json = nlohmann::json;

// One scripted answer. An empty method matches any method, and path is compared with the target
// after its query string is cut off. spec keeps the whole route object so play_route can read
// status, body and timing members from it.
struct Route {
  std::string method;
  std::string path;
  std::optional<int> times;
  json spec;
  std::atomic<int> used{0};
};

// Defaults used when options or the script leave a member out. Routes are held by pointer because
// a Route holds an atomic, so it can be neither copied nor moved inside a vector.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string model = "tolmak3.8-27b";
  std::string log_path;
  std::string text = "Hello from the local runtime.";
  int prompt_tokens = 11;
  int completion_tokens = 7;
  std::vector<std::unique_ptr<Route>> routes;
};

// Set once before the accept loop starts, so handler threads only read it.
Settings* g_settings = nullptr;
std::mutex g_log_mutex;

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Loops because send may write fewer bytes than asked. It stops silently on an error or a closed
// peer, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Goes through unsigned char because passing a negative char to tolower is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads until the blank line that ends the head, then reads on until the body holds Content-Length
// bytes. Bytes that arrived after the head in the same recv already count toward the body. Returns
// nothing if the peer closes or fails first, and a request without Content-Length gets whatever
// body arrived with the head.
std::optional<Request> read_request(int fd) {
  std::string data;
  char buffer[65536];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Request r;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(line);
  // Splits the request line on whitespace into method and target; the HTTP version is ignored.
  request_line >> r.method >> r.target;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    // getline splits only on '\n', so the '\r' that ends each header line is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Header names match Content-Length in any case; an unparsable value gives 0.
    if (lower(name) == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buffer, static_cast<std::size_t>(n));
  }
  return r;
}

// The body is logged as parsed JSON when it parses, and as its raw string otherwise. Header names
// are lower-cased into an object, so a repeated header keeps only its last value. The replace
// handler stops invalid UTF-8 from making dump throw.
void log_request(const Request& r) {
  if (g_settings->log_path.empty()) return;
  json headers = json::object();
  for (const auto& [name, value] : r.headers) headers[lower(name)] = value;
  json body = json::parse(r.body, nullptr, false);
  json entry = {{"method", r.method}, {"target", r.target}, {"headers", headers},
                {"body", body.is_discarded() ? json(r.body) : body}};
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::ofstream out(g_settings->log_path, std::ios::app | std::ios::binary);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

// The reason phrase is always "Status". With a length the head carries Content-Length; without one
// it declares chunked transfer, so the body must then go through chunk and end with "0\r\n\r\n".
// Each member of extra must be a string and becomes one header line.
std::string head(int status, const std::string& content_type, std::optional<std::size_t> length,
                 const json& extra = json::object()) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  for (auto it = extra.begin(); it != extra.end(); ++it) out += it.key() + ": " + it.value().get<std::string>() + "\r\n";
  out += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  // llama-server advertises keep-alive but closes after a streamed answer;
  // this fake closes after every answer.
  out += "Connection: close\r\n\r\n";
  return out;
}

// Frames one chunk as hex size, CRLF, data, CRLF; for example, a 26-byte piece starts with
// "1a\r\n".
std::string chunk(std::string_view piece) {
  std::ostringstream size;
  size << std::hex << piece.size();
  return size.str() + "\r\n" + std::string(piece) + "\r\n";
}

// Fills only the top-level schema properties with a placeholder of each declared type, and a
// property without a type counts as a string. For example,
// {"city":{"type":"string"},"days":{"type":"integer"}} gives {"city":"fake","days":1}. A tool
// without function.parameters.properties gets {}.
json tool_arguments(const json& tool) {
  json arguments = json::object();
  const json* parameters = tool.contains("function") ? &tool["function"] : nullptr;
  if (parameters == nullptr || !parameters->contains("parameters")) return arguments;
  const json& schema = (*parameters)["parameters"];
  if (!schema.contains("properties") || !schema["properties"].is_object()) return arguments;
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
    const std::string type = it.value().value("type", "string");
    if (type == "number" || type == "integer") arguments[it.key()] = 1;
    else if (type == "boolean") arguments[it.key()] = true;
    else if (type == "array") arguments[it.key()] = json::array();
    else if (type == "object") arguments[it.key()] = json::object();
    else arguments[it.key()] = "fake";
  }
  return arguments;
}

// The tool the request forces, if any.
std::optional<json> forced_tool(const json& request) {
  // Only "required" or an object that names a function forces a tool. "auto", any other string, or
  // a missing tool_choice forces none. "required" takes the first tool, and a name that is not in
  // the list forces none.
  if (!request.contains("tools") || !request["tools"].is_array() || request["tools"].empty()) return std::nullopt;
  const json choice = request.value("tool_choice", json("auto"));
  if (choice == "required") return request["tools"][0];
  if (choice.is_object() && choice.contains("function")) {
    const std::string name = choice["function"].value("name", "");
    for (const json& tool : request["tools"])
      if (tool.contains("function") && tool["function"].value("name", "") == name) return tool;
  }
  return std::nullopt;
}

void answer_chat(int fd, const Request& r) {
  // Parsed with exceptions off; a body that is not a JSON object gets a 400 in the OpenAI error
  // shape.
  const json request = json::parse(r.body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    const std::string body = R"({"error":{"code":400,"message":"invalid JSON","type":"invalid_request_error"}})";
    send_all(fd, head(400, "application/json; charset=utf-8", body.size()) + body);
    return;
  }
  const Settings& s = *g_settings;
  const auto tool = forced_tool(request);
  const std::string id = "chatcmpl-fake";
  const std::string call_id = "call_fake_1";
  const std::string tool_name = tool ? (*tool)["function"].value("name", "tool") : "";
  const std::string arguments = tool ? tool_arguments(*tool).dump() : "";
  const json usage = {{"prompt_tokens", s.prompt_tokens},
                      {"completion_tokens", s.completion_tokens},
                      {"total_tokens", s.prompt_tokens + s.completion_tokens}};
  // Only a literal true streams; any other value or type gets a single JSON answer.
  const bool stream = request.value("stream", false) == true;
  if (!stream) {
    // With a forced tool, content is null and the call carries its arguments as a JSON string.
    json message = {{"role", "assistant"}, {"content", tool ? json(nullptr) : json(s.text)}};
    if (tool) {
      message["tool_calls"] = json::array({{{"id", call_id}, {"type", "function"},
                                            {"function", {{"name", tool_name}, {"arguments", arguments}}}}});
    }
    const json answer = {{"id", id}, {"object", "chat.completion"}, {"created", 1760000000}, {"model", s.model},
                         {"choices", json::array({{{"index", 0}, {"message", message},
                                                   {"finish_reason", tool ? "tool_calls" : "stop"}}})},
                         {"usage", usage}};
    const std::string body = answer.dump();
    send_all(fd, head(200, "application/json; charset=utf-8", body.size()) + body);
    return;
  }
  // The streamed answer uses chunked encoding: the head first, then each SSE event as its own
  // chunk.
  send_all(fd, head(200, "text/event-stream", std::nullopt));
  // When with_usage is given, choices is emptied and usage is added, which is the shape of the
  // final usage chunk.
  const auto event = [&](json delta, json finish, std::optional<json> with_usage = std::nullopt) {
    json c = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1760000000}, {"model", s.model},
              {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    if (with_usage) {
      c["choices"] = json::array();
      c["usage"] = *with_usage;
    }
    send_all(fd, chunk("data: " + c.dump() + "\n\n"));
  };
  event({{"role", "assistant"}, {"content", nullptr}}, nullptr);
  if (tool) {
    // A tool call streams as one delta with id, type, name and empty arguments, then the arguments
    // string in two halves that clients must join by index. For example, {"x":1} has 7 bytes and
    // splits 3 and 4.
    event({{"tool_calls", json::array({{{"index", 0}, {"id", call_id}, {"type", "function"},
                                        {"function", {{"name", tool_name}, {"arguments", ""}}}}})}},
          nullptr);
    const std::size_t half = arguments.size() / 2;
    for (const std::string& piece : {arguments.substr(0, half), arguments.substr(half)}) {
      event({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", piece}}}}})}}, nullptr);
    }
  } else {
    // The text goes in three pieces, and the last one takes the remainder. The default text has 29
    // bytes, so third is 9 and the pieces are 9, 9 and 11 bytes; a text shorter than 3 bytes sends
    // two empty pieces.
    const std::size_t third = s.text.size() / 3;
    for (const std::string& piece : {s.text.substr(0, third), s.text.substr(third, third), s.text.substr(2 * third)}) {
      event({{"content", piece}}, nullptr);
    }
  }
  event(json::object(), tool ? "tool_calls" : "stop");
  const json options = request.value("stream_options", json::object());
  // The usage chunk comes after the finish event and before [DONE], and only when
  // stream_options.include_usage is true.
  if (options.is_object() && options.value("include_usage", false) == true) event({}, nullptr, usage);
  // The zero-length chunk ends the chunked body after the [DONE] event.
  send_all(fd, chunk("data: [DONE]\n\n") + "0\r\n\r\n");
}

// hang blocks this handler thread forever, so the connection stays open and gets no reply. delayMs
// sleeps before the head is sent. Each sse line gets "\n\n" appended; without sse or body, the
// body is empty.
void play_route(int fd, const json& spec) {
  using namespace std::chrono;
  if (spec.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(hours(1));
  }
  std::this_thread::sleep_for(milliseconds(spec.value("delayMs", 0)));
  std::string body;
  if (spec.contains("sse")) {
    for (const json& line : spec["sse"]) body += line.get<std::string>() + "\n\n";
  } else {
    body = spec.value("body", "");
  }
  const bool chunked = spec.value("chunked", false);
  std::optional<std::size_t> length;
  // declaredLength replaces the real size in Content-Length, so the header can claim more or fewer
  // bytes than are sent. chunked drops Content-Length entirely.
  if (!chunked) length = spec.contains("declaredLength") ? spec["declaredLength"].get<std::size_t>() : body.size();
  const std::string content_type =
      spec.value("contentType", spec.contains("sse") ? "text/event-stream" : "application/json; charset=utf-8");
  send_all(fd, head(spec.value("status", 200), content_type, length, spec.value("headers", json::object())));
  // A zero linger time makes the later close in handle abort the connection, and the body is never
  // sent.
  if (spec.value("reset", false)) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return;
  }
  // trickleMs sends the body in 16-byte pieces with a sleep before each one; without it the body
  // goes as one piece. For example, a 40-byte body with trickleMs 50 goes as 16, 16 and 8 bytes
  // over about 150 ms, each piece a chunk of its own when chunked is set.
  const int trickle = spec.value("trickleMs", 0);
  const std::size_t piece = trickle > 0 ? 16 : std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (trickle > 0) std::this_thread::sleep_for(milliseconds(trickle));
    const std::string_view part = std::string_view(body).substr(at, piece);
    send_all(fd, chunked ? chunk(part) : std::string(part));
  }
  if (chunked) send_all(fd, "0\r\n\r\n");
}

// Routes are tried in script order. A route whose times are used up is skipped, so the next
// matching route or the built-in answer takes over: with times 1, the first matching request gets
// the route and the second falls through.
void handle(int fd) {
  auto request = read_request(fd);
  if (request) {
    log_request(*request);
    const std::string path = request->target.substr(0, request->target.find('?'));
    const Route* scripted = nullptr;
    for (auto& route : g_settings->routes) {
      if ((!route->method.empty() && route->method != request->method) || route->path != path) continue;
      // Every method and path match counts, even past the limit. Because fetch_add is atomic, two
      // requests at the same time cannot both take the last use.
      if (route->times && route->used.fetch_add(1) >= *route->times) continue;
      scripted = route.get();
      break;
    }
    if (scripted != nullptr) {
      play_route(fd, scripted->spec);
    } else if (request->method == "OPTIONS") {
      send_all(fd, "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                   "Access-Control-Allow-Methods: GET, POST\r\nAccess-Control-Allow-Headers: *\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (request->method == "GET" && path == "/health") {
      const std::string body = R"({"status":"ok"})";
      send_all(fd, head(200, "application/json; charset=utf-8", body.size()) + body);
    } else if (request->method == "GET" && (path == "/v1/models" || path == "/models")) {
      const std::string body =
          json{{"object", "list"},
               {"data", json::array({{{"id", g_settings->model}, {"object", "model"}, {"owned_by", "llamacpp"}}})}}
              .dump();
      send_all(fd, head(200, "application/json; charset=utf-8", body.size()) + body);
    } else if (request->method == "POST" && (path == "/v1/chat/completions" || path == "/chat/completions")) {
      answer_chat(fd, *request);
    } else {
      const std::string body = R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})";
      send_all(fd, head(404, "application/json; charset=utf-8", body.size()) + body);
    }
  }
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

// Either flag alone selects script mode.
bool wants_script_mode(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--script" || a == "--log"; });
}

// Options come in pairs, and a last option without a value is ignored. Later pairs override
// earlier ones, while a second --script adds its routes after the first's. atoi turns a
// non-numeric port into 0. An unknown option returns 1 and a script that is not an object returns
// 3.
int run_script_mode(const std::vector<std::string>& args) {
  auto* settings = new Settings;  // lives until the process ends
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& option = args[i];
    const std::string& value = args[i + 1];
    if (option == "--port") settings->port = std::atoi(value.c_str());
    else if (option == "--host") settings->host = value;
    else if (option == "--alias") settings->model = value;
    else if (option == "--log") settings->log_path = value;
    else if (option == "--script") {
      std::ifstream in(value, std::ios::binary);
      const json script = json::parse(in, nullptr, false);
      if (script.is_discarded() || !script.is_object()) {
        std::cerr << "fake-llama-server: the script is not a JSON object\n";
        return 3;
      }
      // Members the script leaves out keep their current values.
      settings->text = script.value("text", settings->text);
      if (script.contains("usage")) {
        settings->prompt_tokens = script["usage"].value("prompt_tokens", settings->prompt_tokens);
        settings->completion_tokens = script["usage"].value("completion_tokens", settings->completion_tokens);
      }
      for (const json& r : script.value("routes", json::array())) {
        auto route = std::make_unique<Route>();
        route->method = r.value("method", "");
        route->path = r.value("path", "");
        if (r.contains("times")) route->times = r["times"].get<int>();
        route->spec = r;
        settings->routes.push_back(std::move(route));
      }
    } else {
      std::cerr << "fake-llama-server: unknown option in script mode: " << option << '\n';
      return 1;
    }
  }
  // Published before any handler thread starts, so the handlers see the settings fully built.
  g_settings = settings;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(settings->port));
  // host must be a numeric IPv4 address, because inet_pton rejects names such as localhost, and
  // that ends the run with 1.
  if (::inet_pton(AF_INET, settings->host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    std::cerr << "couldn't bind HTTP server socket, hostname: " << settings->host << ", port: " << settings->port << '\n';
    return 1;
  }
  // Flushed so that a parent reading standard output sees the line as soon as the socket listens.
  std::cout << "main: server is listening on http://" << settings->host << ':' << settings->port << '\n' << std::flush;
  for (;;) {
    // A failed accept is retried. Each connection gets a detached thread, so a hanging route
    // blocks only its own connection.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(handle, fd).detach();
  }
}

}  // namespace fake_llama
