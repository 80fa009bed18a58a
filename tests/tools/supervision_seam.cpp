/*
 * Reads the JSON file named by TOLMAK_TEST_SUPERVISION and lays its members over the default
 * supervision settings. An unset variable yields the defaults with start_watchdog false. The path
 * must be absolute, the file is read with a size cap, and duplicate keys are refused at parse
 * time. Each member is then checked in turn, and the first bad or unknown one ends the read with
 * its reason, so no half-applied seam is ever returned.
 */
#include "supervision_seam.hpp"

#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "common/json.hpp"
#include "platform/files.hpp"

namespace tolmak::tools {
namespace {

// Size cap handed to read_file_limited: 1 << 20, so 1048576 bytes.
constexpr std::uint64_t kSeamFileLimit = 1u << 20;

// Bounds are inclusive. A negative integer is reported as out of range rather than as a wrong
// type, so -5 gives "out of range", while 3.5 or a string gives "must be an integer".
std::expected<std::uint64_t, std::string> integer_in(const json::Value& value, std::string_view member,
                                                     std::uint64_t low, std::uint64_t high) {
  if (!value.is_number_unsigned()) {
    if (value.is_number_integer()) return std::unexpected(std::string(member) + " is out of range");
    return std::unexpected(std::string(member) + " must be an integer");
  }
  const auto n = value.get<std::uint64_t>();
  if (n < low || n > high) return std::unexpected(std::string(member) + " is out of range");
  return n;
}

}  // namespace

std::expected<SupervisionSeam, std::string> read_supervision_seam() {
  SupervisionSeam seam;
  const char* variable = ::getenv("TOLMAK_TEST_SUPERVISION");
  if (variable == nullptr) return seam;
  const std::filesystem::path path(variable);
  if (!path.is_absolute()) return std::unexpected("not an absolute path");
  auto content = platform::read_file_limited(path, kSeamFileLimit);
  if (!content) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(content.error().code));
  auto value = json::parse(*content, {.duplicate_keys = json::refuse_every_duplicate});
  if (!value) return std::unexpected("not JSON: " + std::string(json::describe(value.error())));
  if (!value->is_object()) return std::unexpected("not a JSON object");
  for (const auto& [key, member] : value->items()) {
    if (key == "runtimePort") {
      auto port = integer_in(member, key, 1, 65535);
      if (!port) return std::unexpected(port.error());
      // Even inside 1..65535, supervision::kRefusedPort is rejected.
      if (*port == supervision::kRefusedPort) return std::unexpected("runtimePort must not be 18080");
      // The narrowing cast keeps the value because integer_in already limited it to 65535.
      seam.settings.runtime_port = static_cast<std::uint16_t>(*port);
    } else if (key == "watchdogPeriodMs") {
      auto period = integer_in(member, key, 50, 60000);
      if (!period) return std::unexpected(period.error());
      seam.settings.watchdog_period = std::chrono::milliseconds(*period);
    } else if (key == "startWatchdog") {
      if (!member.is_boolean()) return std::unexpected("startWatchdog must be a boolean");
      seam.start_watchdog = member.get<bool>();
    } else {
      return std::unexpected("unknown member " + key);
    }
  }
  return seam;
}

}  // namespace tolmak::tools
