/*
 * Turns the server's raw output into short error tokens in a size-capped, rotating log file. A
 * drain thread feeds read chunks into LineSplitter, which rebuilds lines across chunk borders and
 * caps their length. Each finished line goes through classify_runtime_log_line. A matching token
 * is appended under one process-wide lock, and the same lock covers the rotation check that runs
 * just before each append. Read, lock, rotation and write failures all end quietly, without any
 * report.
 */
#include "supervision/diagnostic_log.hpp"

#include <array>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/guarded.hpp"

namespace tolmak::supervision {
namespace {

// Serialises every append and rotation of every drain in the process.
GuardedLock& diagnostic_log_lock() {
  // A function-local static is built once, even under concurrent first use, and every drain shares
  // it.
  static GuardedLock lock;
  return lock;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// replace_extension swaps the final ".log": for example, "runtime-diagnostics.log" with n = 2
// becomes "runtime-diagnostics.log.2".
std::filesystem::path generation(const std::filesystem::path& log_path, int n) {
  std::filesystem::path p = log_path;
  p.replace_extension("log." + std::to_string(n));
  return p;
}

// Rotation happens only for a regular file of at least 1 MiB. The oldest generation is dropped
// first and the shift then runs from old to new, so no rename lands on a generation that has not
// yet moved. Results are ignored, so a missing generation simply fails its step.
void rotate_if_full(const std::filesystem::path& log_path) {
  auto entry = platform::inspect_entry(log_path);
  if (!entry || entry->kind != platform::EntryKind::Regular || entry->size < kDiagnosticLogRotateBytes) return;
  (void)platform::remove_file(generation(log_path, 3));
  (void)platform::replace_file(generation(log_path, 2), generation(log_path, 3));
  (void)platform::replace_file(generation(log_path, 1), generation(log_path, 2));
  (void)platform::replace_file(log_path, generation(log_path, 1));
}

// Line assembly over the stream: whole lines up to the limit, the excess of
// a longer line skipped up to its LF.
class LineSplitter {
 public:
  // `line_` never grows past the limit, so `room` cannot underflow. For example, with 65,530 bytes
  // held and a 10-byte piece, `room` is 6: six bytes are kept and the rest of the line is skipped
  // up to its LF.
  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, lf);
      if (!skipping_) {
        const std::size_t room = kDiagnosticLineLimit - line_.size();
        line_.append(piece.substr(0, room));
        if (piece.size() > room) skipping_ = true;
      }
      // With no LF in the chunk, the partial line waits in `line_` for the next call to feed.
      if (lf == std::string_view::npos) return;
      emit(on_line);
      bytes.remove_prefix(lf + 1);
    }
  }

  template <typename OnLine>
  void finish(OnLine&& on_line) {
    // This flushes a final line that has no LF, including one that was cut at the limit.
    if (!line_.empty() || skipping_) emit(on_line);
  }

 private:
  template <typename OnLine>
  void emit(OnLine& on_line) {
    std::string_view line = line_;
    // Only one trailing CR is dropped, so CRLF lines classify like LF lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    line_.clear();
    // Clearing the skip flag lets the next line start over with a full 64 KiB.
    skipping_ = false;
  }

  std::string line_;
  bool skipping_ = false;
};

}  // namespace

std::filesystem::path runtime_diagnostics_log_path(const std::filesystem::path& data_directory) {
  return data_directory / "logs" / "runtime-diagnostics.log";
}

// The rules are checked in order and the first match wins. Memory phrases come first, so "CUDA
// error: out of memory" yields out_of_memory rather than cuda. Lowercasing makes every rule
// case-insensitive.
std::optional<std::string_view> classify_runtime_log_line(std::string_view line) {
  const std::string lower = text::lower_ascii(line);
  const bool error_or_failed = contains(lower, "error") || contains(lower, "failed");
  if (contains(lower, "out of memory") || contains(lower, "not enough memory") ||
      contains(lower, "allocation failed") || contains(lower, "failed to allocate")) {
    return "runtime_error=out_of_memory";
  }
  if (contains(lower, "cuda") && error_or_failed) return "runtime_error=cuda";
  if (contains(lower, "gguf") && error_or_failed) return "runtime_error=gguf";
  if (contains(lower, "jinja") && error_or_failed) return "runtime_error=chat_template";
  // This rule needs no "error" or "failed": the line "invalid option --foo" still yields
  // invalid_argument.
  if (contains(lower, "invalid") && (contains(lower, "argument") || contains(lower, "option"))) {
    return "runtime_error=invalid_argument";
  }
  if (error_or_failed) return "runtime_error=unspecified";
  return std::nullopt;
}

void append_diagnostic_log(const std::filesystem::path& log_path, std::string_view token, const Clock& clock) {
  auto guard = diagnostic_log_lock().lock();
  // If the lock cannot be taken, the token is dropped.
  if (!guard) return;
  // Rotating under the same lock as the append keeps two drains from rotating the file at the same
  // moment.
  rotate_if_full(log_path);
  append_stamped_line(log_path, token, clock);
}

void drain_runtime_output(std::optional<std::filesystem::path> log_path, platform::FileHandle stream) {
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) {
    auto token = classify_runtime_log_line(line);
    // Without a log path, lines are still read and classified, so the stream is drained to its end
    // either way.
    if (token && log_path) append_diagnostic_log(*log_path, *token);
  };
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = stream.read_some(buffer);
    // A read error and end of stream both stop the loop; finish still flushes any held line.
    if (!n || *n == 0) break;
    splitter.feed(std::string_view(buffer.data(), *n), on_line);
  }
  splitter.finish(on_line);
}

}  // namespace tolmak::supervision
