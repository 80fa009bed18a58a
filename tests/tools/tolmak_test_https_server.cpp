// tolmak-test-https-server: the scripted HTTPS file server as a program, for
// integration tests and the download benchmark. Not part of the product.
//   --root DIR       files to serve
//   --ca-out FILE    where the CA certificate (PEM) goes
//   --script FILE    optional JSON: {"/path": [{"kind": "status", "status": 404}, ...]}
//   --log FILE       optional: one JSON line per request (path, range, acceptEncoding, unixMillis)
// Prints the port on a line of its own, then serves until SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "support/scripted_https_server.hpp"

namespace {

using tolmak::testing::HttpsFault;

// Turns one script entry into an HttpsFault. It returns nullopt when the entry is not an object,
// when "kind" is missing or not a string, or when the name is not one of the ten in the table. The
// other members are read for every kind and default to status 404, bytes 0, pauseMs 0 and empty
// header and location.
std::optional<HttpsFault> read_fault(const tolmak::json::Value& v) {
  static const std::map<std::string, HttpsFault::Kind> kinds = {
      {"status", HttpsFault::Kind::Status},         {"ignoreRange", HttpsFault::Kind::IgnoreRange},
      {"contentRange", HttpsFault::Kind::ContentRange}, {"shortBody", HttpsFault::Kind::ShortBody},
      {"longBody", HttpsFault::Kind::LongBody},     {"cutAfter", HttpsFault::Kind::CutAfter},
      {"stall", HttpsFault::Kind::Stall},           {"reset", HttpsFault::Kind::Reset},
      {"redirect", HttpsFault::Kind::Redirect},     {"trickle", HttpsFault::Kind::Trickle}};
  if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) return std::nullopt;
  auto kind = kinds.find(v["kind"].get<std::string>());
  if (kind == kinds.end()) return std::nullopt;
  HttpsFault f;
  f.kind = kind->second;
  f.status = v.value("status", 404u);
  f.bytes = v.value("bytes", std::uint64_t{0});
  f.pause = std::chrono::milliseconds(v.value("pauseMs", std::uint64_t{0}));
  f.header = v.value("header", std::string());
  f.location = v.value("location", std::string());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  // Arguments are taken as flag/value pairs from argv[1]. A trailing unpaired argument is ignored,
  // and a repeated flag keeps its last value, so "--root a --root b" serves b.
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (!options.contains("--root") || !options.contains("--ca-out")) {
    std::cerr << "usage: tolmak-test-https-server --root DIR --ca-out FILE [--script FILE] [--log FILE]\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads started later inherit this mask, so SIGTERM and SIGINT stay pending for the sigwait
  // below instead of ending the process by their default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  tolmak::testing::ScriptedHttpsServer server(options["--root"], options["--ca-out"]);
  if (options.contains("--script")) {
    std::ifstream in(options["--script"]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto script = tolmak::json::parse(text);
    if (!script || !script->is_object()) {
      std::cerr << "tolmak-test-https-server: the script is not a JSON object\n";
      return 2;
    }
    // Faults for each path keep their order in the script's array. Any unrecognised entry exits
    // with status 2 before the port is printed.
    for (const auto& [path, list] : script->items()) {
      std::vector<HttpsFault> faults;
      for (const auto& item : list) {
        auto fault = read_fault(item);
        if (!fault) {
          std::cerr << "tolmak-test-https-server: unknown fault for " << path << "\n";
          return 2;
        }
        faults.push_back(*fault);
      }
      server.script(path, std::move(faults));
    }
  }
  // std::endl flushes, so a parent reading the pipe gets the port at once. It is printed only
  // after the script is applied.
  std::cout << server.port() << std::endl;

  std::thread logger;
  std::atomic<bool> done{false};
  if (options.contains("--log")) {
    // Polls server.requests() every 20 ms and writes only the entries past index written, so each
    // request gets one line. A missing range or Accept-Encoding is logged as JSON null.
    logger = std::thread([&] {
      std::size_t written = 0;
      std::ofstream log(options["--log"], std::ios::app);
      while (!done) {
        const auto requests = server.requests();
        for (; written < requests.size(); ++written) {
          const auto& r = requests[written];
          tolmak::json::Ordered line = tolmak::json::Ordered::object();
          line["path"] = r.path;
          line["range"] = r.range ? tolmak::json::Ordered(*r.range) : tolmak::json::Ordered();
          line["acceptEncoding"] = r.accept_encoding ? tolmak::json::Ordered(*r.accept_encoding) : tolmak::json::Ordered();
          line["unixMillis"] = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
          log << tolmak::json::dump_compact(line) << '\n' << std::flush;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The main thread does nothing but wait for one of the blocked signals. Setting done then lets
  // the logger finish its current pass, and the join waits for it before exit.
  int received = 0;
  sigwait(&signals, &received);
  done = true;
  if (logger.joinable()) logger.join();
  return 0;
}
