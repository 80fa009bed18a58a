// The runtime's output, reduced to error tokens in a rotating log. Each drain
// thread reads one output stream of the server line by line; a line that
// looks like an error becomes one "<unix ms> runtime_error=<kind>" line of
// logs/runtime-diagnostics.log, everything else is dropped. The log moves to
// .1 (then .2, .3) once it holds 1 MiB. One process-wide lock keeps appends
// and rotations whole; nothing here reports a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "supervision/stamped_log.hpp"
#include "platform/files.hpp"

namespace tolmak::supervision {

inline constexpr std::uint64_t kDiagnosticLogRotateBytes = 1u << 20;
// A longer line keeps its first 64 KiB; the rest up to the next LF is skipped.
inline constexpr std::size_t kDiagnosticLineLimit = 64u << 10;

// data_directory/logs/runtime-diagnostics.log; no file-system access.
std::filesystem::path runtime_diagnostics_log_path(const std::filesystem::path& data_directory);

// The token of the first matching rule, or nothing. Bytes, not text: a line
// that is not UTF-8 is classified like any other.
std::optional<std::string_view> classify_runtime_log_line(std::string_view line);

// Appends "<ms> <token>\n" under the process-wide lock, rotating first when
// the live log holds 1 MiB or more. A line that cannot be written is lost.
void append_diagnostic_log(const std::filesystem::path& log_path, std::string_view token,
                           const Clock& clock = system_clock());

// The body of one drain thread: reads `stream` (which it owns) to its end,
// classifying each line and appending its token when there is a log path.
void drain_runtime_output(std::optional<std::filesystem::path> log_path, platform::FileHandle stream);

}  // namespace tolmak::supervision
