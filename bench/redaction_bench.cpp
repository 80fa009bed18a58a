// Redaction time on 1 MiB single lines built to make a naive scanner go back
// over the rest of the line at every match. Prints figures beside the
// target; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/redaction.hpp"

namespace {

constexpr std::size_t kLineBytes = 1 << 20;
constexpr double kTargetMs = 20.0;

std::string repeated(std::string_view unit) {
  std::string line;
  line.reserve(kLineBytes + unit.size());
  while (line.size() < kLineBytes) line += unit;
  line.resize(kLineBytes);
  return line;
}

void measure(const char* what, const std::string& line) {
  using clock = std::chrono::steady_clock;
  double best_ms = 1e300;
  std::size_t out_bytes = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = clock::now();
    const std::string out = tolmak::config::redact_secrets(line);
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(clock::now() - start).count());
    out_bytes = out.size();
  }
  std::printf("redact 1 MiB line, %-34s %8.2f ms  (target < %.0f ms)  output %zu bytes\n", what, best_ms, kTargetMs,
              out_bytes);
}

}  // namespace

int main() {
  measure("unquoted key values", repeated("api_key=x."));
  measure("quoted values", repeated("apikey='x\\'.apikey=\"y\\\".\""));
  measure("flags separated by blanks", repeated("--api-key ."));
  measure("to-end-of-line keys", repeated("cookie=authorization:"));
  measure("bearer words", repeated("bearer x.bearer\t"));
  measure("service prefixes", repeated("ghp_.AKIA.sk-proj-."));
  measure("plain text", repeated("the quick brown fox jumps over the lazy dog "));
  return 0;
}
