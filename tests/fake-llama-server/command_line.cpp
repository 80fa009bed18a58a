/*
 * Answers the fake's command-line queries and parses its serve-mode options. run_query handles a
 * lone --version, --help or --list-devices, and Scenario settings can make it hang, change the
 * exit status, send help to standard error, drop help lines or upper-case them.
 * parse_serve_options turns every other argument list into ServeOptions, rejecting unknown options
 * and missing or malformed values. main calls run_query first and parses serve options only when
 * run_query returns nullopt.
 */
#include "command_line.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <thread>

namespace fake_llama {
namespace {

// The help output is built from these lines, and helpOmit can remove any of them by substring.
constexpr const char* kHelpLines[] = {
    "----- common params -----",
    "",
    "-h,    --help, --usage                  print usage and exit",
    "--version                               show version and build info",
    "--list-devices                          print list of available devices and exit",
    "-m,    --model FNAME                    model path to load",
    "-c,    --ctx-size N                     size of the prompt context (default: 4096, 0 = loaded from model)",
    "-np,   --parallel N                     number of server slots (default: -1, -1 = auto)",
    "-ngl,  --gpu-layers, --n-gpu-layers N   max. number of layers to store in VRAM",
    "-ctk,  --cache-type-k TYPE              KV cache data type for K (default: f16)",
    "-ctv,  --cache-type-v TYPE              KV cache data type for V (default: f16)",
    "-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or 'auto')",
    "-fit,  --fit [on|off]                   whether to adjust unset arguments to fit in device memory",
    "-fitc, --fit-ctx N                      minimum ctx size that can be set by --fit",
    "",
    "----- example-specific params -----",
    "",
    "--host HOST                             ip address to listen (default: 127.0.0.1)",
    "--port PORT                             port to listen (default: 8080)",
    "-a,    --alias STRING                   set alias for model name (to be used by REST API)",
    "--jinja                                 use jinja template for chat",
    "--no-webui                              Disable the Web UI (default: enabled)",
    "--metrics                               enable prometheus compatible metrics endpoint (default: disabled)",
};

// This never returns, so whatever launched the process has to time out and kill it.
void hang_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Omission matches by substring, so help_omit {"--fit"} drops both the --fit line and the
// --fit-ctx line. Upper-casing touches only ASCII a–z.
std::string help_text(const Scenario& scenario) {
  std::string text;
  for (const char* line : kHelpLines) {
    const std::string_view l(line);
    const bool omitted = std::any_of(scenario.help_omit.begin(), scenario.help_omit.end(),
                                     [&](const std::string& option) { return l.find(option) != std::string_view::npos; });
    if (omitted) continue;
    text += line;
    text += '\n';
  }
  if (scenario.help_upper_case) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// The whole string must be consumed, so "80x" and "" fail. A value out of range for T also fails,
// for example "70000" for the 16-bit port. An unsigned T rejects "-1".
template <typename T>
bool parse_number(const std::string& text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<int> run_query(const std::vector<std::string>& args, const Scenario& scenario) {
  // Anything other than a single argument falls through to serve parsing, so "--version --help" is
  // rejected there as an invalid argument.
  if (args.size() != 1) return std::nullopt;
  const std::string& query = args[0];
  if (query != "--version" && query != "--help" && query != "--list-devices") return std::nullopt;
  // The hang check comes before any output, so a hanging query prints nothing.
  if (std::find(scenario.hang_queries.begin(), scenario.hang_queries.end(), query) != scenario.hang_queries.end()) {
    hang_forever();
  }
  if (query == "--version") {
    std::cout << scenario.version_text << '\n';
    return scenario.version_exit;
  }
  if (query == "--help") {
    (scenario.help_on_stderr ? std::cerr : std::cout) << help_text(scenario) << std::flush;
    return scenario.help_exit;
  }
  // An empty device list prints only the header.
  std::cout << "Available devices:\n";
  for (const std::string& device : scenario.devices) std::cout << device << '\n';
  return scenario.list_devices_exit;
}

// The three flags take no value, and only --metrics is recorded. Every other known option consumes
// the next argument, and values for the cache, GPU-layer, fit and flash-attention options are
// accepted but not stored.
std::optional<ServeOptions> parse_serve_options(const std::vector<std::string>& args) {
  ServeOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    const bool flag = option == "--jinja" || option == "--no-webui" || option == "--metrics";
    if (flag) {
      if (option == "--metrics") options.metrics = true;
      continue;
    }
    static const char* const kWithValue[] = {"--model", "-m", "--host", "--port", "--alias", "-a", "--ctx-size", "-c",
                                             "--parallel", "-np", "--gpu-layers", "-ngl", "--cache-type-k", "-ctk",
                                             "--cache-type-v", "-ctv", "--fit", "--fit-ctx", "--flash-attn", "-fa"};
    if (std::none_of(std::begin(kWithValue), std::end(kWithValue), [&](const char* o) { return option == o; })) {
      std::cerr << "error: invalid argument: " << option << '\n';
      return std::nullopt;
    }
    // For example, "--port" as the last argument is reported here.
    if (i + 1 >= args.size()) {
      std::cerr << "error while handling argument \"" << option << "\": expected value for argument\n";
      return std::nullopt;
    }
    // Pre-incrementing consumes the value, so the loop does not read it as an option.
    const std::string& value = args[++i];
    bool ok = true;
    if (option == "--model" || option == "-m") options.model = value;
    else if (option == "--host") options.host = value;
    else if (option == "--port") ok = parse_number(value, options.port);
    else if (option == "--alias" || option == "-a") options.alias = value;
    else if (option == "--ctx-size" || option == "-c") ok = parse_number(value, options.ctx_size);
    else if (option == "--parallel" || option == "-np") ok = parse_number(value, options.parallel);
    if (!ok) {
      std::cerr << "error while handling argument \"" << option << "\": invalid value\n";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace fake_llama
