// The runtime status command: the published supervision phase, the local
// server's health, model, slots and throughput, and, while the server is
// offline, the latest diagnostic category. Never fails: every probe that goes
// wrong reads as "unavailable" or null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/data_dir.hpp"
#include "supervision/runtime_probes.hpp"
#include "supervision/supervision_phase.hpp"

namespace tolmak::supervision {

struct SlotsStatus {
  bool available = false;
  std::uint32_t total_slots = 0;
  std::uint32_t processing_slots = 0;
};

struct ThroughputStatus {
  enum class State { Available, NotEnabled, Unavailable };
  State state = State::Unavailable;
  double tokens_per_second = 0;
};

struct LocalRuntimeStatus {
  std::string host;
  std::uint16_t port = 0;
  EngineState engine = EngineState::Offline;
  std::optional<std::string> model_id;
  SlotsStatus slots;
  ThroughputStatus generation_throughput;
  ThroughputStatus prompt_throughput;
  SupervisionState supervision = SupervisionState::Monitoring;
  std::optional<std::string> last_diagnostic;
};

// Compact JSON in the declared key order.
json::Ordered to_json(const LocalRuntimeStatus& status);

// The value of the first usable sample line of `name` (labels ignored); a
// missing, unparsable, negative, infinite or NaN value moves on to the next line.
std::optional<double> read_prometheus_gauge(std::string_view metrics, std::string_view name);

// The label of the log's last line, or null: "<...>|<category text>" or a
// line ending in a runtime_error= token.
std::optional<std::string> last_diagnostic_label(std::string_view log_text);

// The diagnostic log is looked for under the data directory of `data_base`.
LocalRuntimeStatus local_runtime_status(LocalRuntimeSupervisor& supervisor,
                                        const platform::AppDataBaseSource& data_base);

}  // namespace tolmak::supervision
