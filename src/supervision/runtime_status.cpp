/*
 * Assembles the local runtime status that is reported as JSON: supervision phase, engine health,
 * model id, slot use and token throughput, or the last logged diagnostic when the engine is
 * offline. local_runtime_status probes /health first and returns early on Offline, so /v1/models,
 * /metrics and /slots are queried only after a 200. Throughput comes from Prometheus text scanned
 * line by line by read_prometheus_gauge. The diagnostic comes from the last line of the runtime
 * log, matched against a fixed table either by category text or by writer token.
 */
#include "supervision/runtime_status.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/text.hpp"
#include "config/configuration_paths.hpp"
#include "platform/files.hpp"
#include "supervision/diagnostic_log.hpp"
#include "supervision/supervision_settings.hpp"

namespace tolmak::supervision {
namespace {

// Category text, writer token, label.
struct Diagnostic {
  std::string_view category;
  std::string_view token;
  std::string_view label;
};

// Each row can match a log line in two ways: by the text after the line's last '|', or by its last
// space-separated piece.
constexpr Diagnostic kDiagnostics[] = {
    {"GGUF load failure", "runtime_error=gguf", "模型文件加载失败"},
    {"chat template failure", "runtime_error=chat_template", "模型模板加载失败"},
    {"runtime startup failure", "runtime_error=unspecified", "推理引擎启动失败"},
    {"insufficient memory or VRAM", "runtime_error=out_of_memory", "显存或内存不足"},
    {"CUDA initialization failure", "runtime_error=cuda", "CUDA 初始化失败"},
    {"unsupported runtime argument", "runtime_error=invalid_argument", "推理引擎参数不兼容"},
};

// The live log is about 1 MiB plus a line; anything far larger is not ours.
constexpr std::uint64_t kDiagnosticReadLimit = 4u << 20;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<double> parse_sample_value(std::string_view piece) {
  // One leading '+' is allowed: "+5" gives 5, while "++5", "-5" and "+-5" all give none.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+' || piece.front() == '-') {
    // A negative value is never usable; a second sign is not a number.
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must parse, so "5x" is refused. An infinite or NaN value that from_chars
  // accepts is refused on the next line.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

ThroughputStatus throughput_from(std::string_view metrics, std::string_view gauge, std::string_view total,
                                 std::string_view seconds) {
  // A positive gauge wins. Next comes the ratio of the two totals, when both are positive and the
  // ratio is finite. Last, a gauge of 0 still counts as Available with 0. For example, a gauge of
  // 0 with 1200 tokens over 60 s gives 20.
  const auto g = read_prometheus_gauge(metrics, gauge);
  if (g && *g > 0) return {ThroughputStatus::State::Available, *g};
  const auto t = read_prometheus_gauge(metrics, total);
  const auto s = read_prometheus_gauge(metrics, seconds);
  if (t && s && *t > 0 && *s > 0 && std::isfinite(*t / *s)) return {ThroughputStatus::State::Available, *t / *s};
  if (g) return {ThroughputStatus::State::Available, *g};
  return {};
}

std::uint32_t capped_count(std::size_t n) {
  // Counts above the 32-bit range are clamped to its maximum rather than wrapped.
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(n);
}

SlotsStatus slots_from(const std::optional<RuntimeEndpointReply>& reply) {
  // A failed fetch, a non-200 status or a body that is not a JSON array all give the default,
  // unavailable status.
  if (!reply || reply->status != 200) return {};
  auto value = json::parse(reply->body);
  if (!value || !value->is_array()) return {};
  std::size_t processing = 0;
  for (const json::Value& slot : *value) {
    const json::Value* flag = json::find(slot, "is_processing");
    // Only a boolean true counts as processing; a missing or non-boolean flag counts as idle.
    if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) ++processing;
  }
  return {true, capped_count(value->size()), capped_count(processing)};
}

json::Ordered to_json(const SlotsStatus& slots) {
  json::Ordered o = json::Ordered::object();
  o["state"] = slots.available ? "available" : "unavailable";
  // The slot counts are written only when the slots are available.
  if (slots.available) {
    o["totalSlots"] = slots.total_slots;
    o["processingSlots"] = slots.processing_slots;
  }
  return o;
}

json::Ordered to_json(const ThroughputStatus& throughput) {
  json::Ordered o = json::Ordered::object();
  switch (throughput.state) {
    case ThroughputStatus::State::Available:
      o["state"] = "available";
      o["tokensPerSecond"] = throughput.tokens_per_second;
      break;
    case ThroughputStatus::State::NotEnabled: o["state"] = "notEnabled"; break;
    case ThroughputStatus::State::Unavailable: o["state"] = "unavailable"; break;
  }
  return o;
}

// A failure at any step gives no diagnostic: resolving the paths, reading the file, the size
// limit, or the UTF-8 check.
std::optional<std::string> read_last_diagnostic(const platform::AppDataBaseSource& data_base) {
  auto paths = config::resolve_configuration_paths(data_base);
  if (!paths) return std::nullopt;
  auto log = platform::read_file_limited(runtime_diagnostics_log_path(paths->data_directory), kDiagnosticReadLimit);
  if (!log || !text::is_valid_utf8(*log)) return std::nullopt;
  return last_diagnostic_label(*log);
}

}  // namespace

json::Ordered to_json(const LocalRuntimeStatus& status) {
  json::Ordered o = json::Ordered::object();
  o["host"] = status.host;
  o["port"] = status.port;
  o["engine"] = to_json(status.engine);
  o["modelId"] = json::value_or_null(status.model_id);
  o["slots"] = to_json(status.slots);
  o["generationThroughput"] = to_json(status.generation_throughput);
  o["promptThroughput"] = to_json(status.prompt_throughput);
  o["supervision"] = to_json(status.supervision);
  o["lastDiagnostic"] = json::value_or_null(status.last_diagnostic);
  return o;
}

std::optional<double> read_prometheus_gauge(std::string_view metrics, std::string_view name) {
  std::optional<double> found;
  // The callback returns true to go on to the next line.
  text::for_each_line(metrics, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.front() == '#') return true;
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size() && count < 2) {
      while (i < line.size() && is_ascii_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_ascii_space(line[i])) ++i;
      if (i > start) pieces[count++] = line.substr(start, i - start);
    }
    // The name is compared only up to its first '{', so a labelled series matches its bare name. A
    // line with fewer than two pieces is skipped.
    if (count < 2 || pieces[0].substr(0, pieces[0].find('{')) != name) return true;
    // Only the first two pieces are used, so a trailing timestamp is ignored. For example,
    // `name{a="1"} 3.5 99` gives 3.5.
    found = parse_sample_value(pieces[1]);
    // The scan stops at the first matching sample that parses. A bad value resets `found` and the
    // scan goes on.
    return !found;
  });
  return found;
}

std::optional<std::string> last_diagnostic_label(std::string_view log_text) {
  // Only one trailing newline is removed, so a log that ends in a blank line gives none.
  if (!log_text.empty() && log_text.back() == '\n') log_text.remove_suffix(1);
  if (log_text.empty()) return std::nullopt;
  const std::size_t start = log_text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? log_text : log_text.substr(start + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const std::size_t bar = line.rfind('|');
  // The category is the trimmed text after the last '|', or the whole line when it has none.
  const std::string_view category = text::trim_white_space(bar == std::string_view::npos ? line : line.substr(bar + 1));
  for (const Diagnostic& d : kDiagnostics) {
    if (category == d.category) return std::string(d.label);
  }
  // The writer's own lines: "<ms> runtime_error=<kind>".
  const std::size_t space = line.rfind(' ');
  // The last piece is whatever follows the final space, or the whole line when it has no space.
  const std::string_view last_piece = space == std::string_view::npos ? line : line.substr(space + 1);
  for (const Diagnostic& d : kDiagnostics) {
    if (last_piece == d.token) return std::string(d.label);
  }
  return std::nullopt;
}

LocalRuntimeStatus local_runtime_status(LocalRuntimeSupervisor& supervisor,
                                        const platform::AppDataBaseSource& data_base) {
  const std::uint16_t port = supervisor.settings.runtime_port;
  LocalRuntimeStatus status;
  status.host = std::string(kRuntimeHost);
  status.port = port;
  status.supervision = read_supervision_phase(supervisor);
  status.engine = probe_runtime_health(port);
  // An offline engine skips every other probe; only the diagnostic is added.
  if (status.engine == EngineState::Offline) {
    status.last_diagnostic = read_last_diagnostic(data_base);
    return status;
  }
  ModelIdProbe models = probe_runtime_models(port);
  // The first id the server lists is taken. When there is none, model_id stays empty and is
  // written as null.
  if (!models.model_ids.empty()) status.model_id = std::move(models.model_ids.front());

  const auto metrics = get_runtime_endpoint(port, "/metrics");
  // A 404 or 501 means metrics are not enabled. Any other status, or a failed fetch, leaves both
  // throughputs at their default state.
  if (metrics && (metrics->status == 404 || metrics->status == 501)) {
    status.generation_throughput.state = ThroughputStatus::State::NotEnabled;
    status.prompt_throughput.state = ThroughputStatus::State::NotEnabled;
  } else if (metrics && metrics->status == 200) {
    status.generation_throughput =
        throughput_from(metrics->body, "llamacpp:predicted_tokens_seconds", "llamacpp:tokens_predicted_total",
                        "llamacpp:tokens_predicted_seconds_total");
    status.prompt_throughput = throughput_from(metrics->body, "llamacpp:prompt_tokens_seconds",
                                               "llamacpp:prompt_tokens_total", "llamacpp:prompt_tokens_seconds_total");
  }
  // The slots are probed last, whatever the metrics answer was.
  status.slots = slots_from(get_runtime_endpoint(port, "/slots"));
  return status;
}

}  // namespace tolmak::supervision
