/*
 * Parses the CSV output of the two nvidia-smi queries into values and merges them into the adapter
 * records. Lines are split at commas, with each field trimmed, and memory fields are MiB turned
 * into bytes. Any line that does not read is dropped rather than failing the whole output.
 */
#include "shell/nvidia_smi.hpp"

#include <cstddef>

#include "common/text.hpp"

namespace tolmak::shell {
namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;

// Always yields at least one field: "a,,b" gives "a", "" and "b", and a trailing comma adds an
// empty last field.
std::vector<std::string_view> split_trimmed(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = line.find(',');
    fields.push_back(text::trim_white_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return fields;
}

std::optional<std::uint64_t> read_mebibytes(std::string_view field) {
  // Figures above kMaxMebibytes are rejected, which keeps the product below 2^64; for example,
  // "8192" gives 8589934592 bytes.
  const auto mib = text::parse_unsigned_decimal(field, kMaxMebibytes);
  if (!mib) return std::nullopt;
  return *mib * kMebibyte;
}

}  // namespace

std::optional<NvidiaGpuLine> read_gpu_line(std::string_view line) {
  const auto fields = split_trimmed(line);
  if (fields.size() != 5 || fields[0].empty()) return std::nullopt;
  const auto total = read_mebibytes(fields[1]);
  const auto used = read_mebibytes(fields[2]);
  const auto free = read_mebibytes(fields[3]);
  // One unreadable memory figure rejects the whole line.
  if (!total || !used || !free) return std::nullopt;
  NvidiaGpuLine out{std::string(fields[0]), *total, *used, *free, std::nullopt};
  if (!fields[4].empty()) out.driver_version = std::string(fields[4]);
  return out;
}

std::optional<GpuComputeProcess> read_compute_process_line(std::string_view line) {
  const auto fields = split_trimmed(line);
  if (fields.size() != 3) return std::nullopt;
  // Bounded so the cast to 32 bits below is lossless.
  const auto pid = text::parse_unsigned_decimal(fields[0], UINT32_MAX);
  const auto used = read_mebibytes(fields[2]);
  if (!pid || !used) return std::nullopt;
  return GpuComputeProcess{static_cast<std::uint32_t>(*pid), std::string(fields[1]), *used};
}

std::vector<NvidiaGpuLine> read_gpu_lines(std::string_view standard_output) {
  const std::string decoded = text::decode_utf8_lossy(standard_output);
  std::vector<NvidiaGpuLine> lines;
  text::for_each_line(decoded, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto read = read_gpu_line(line)) lines.push_back(std::move(*read));
  });
  return lines;
}

std::vector<GpuComputeProcess> read_compute_processes(std::string_view standard_output) {
  std::vector<GpuComputeProcess> processes;
  text::for_each_line(standard_output, [&](std::string_view piece) {
    // Invalid pieces are dropped here, unlike the GPU query, which is decoded with replacement.
    if (!text::is_valid_utf8(piece)) return;
    if (auto read = read_compute_process_line(piece)) processes.push_back(std::move(*read));
  });
  return processes;
}

void join_nvidia_gpus(std::vector<GpuReport>& gpus, const std::vector<NvidiaGpuLine>& lines,
                      const std::vector<GpuComputeProcess>& processes) {
  // Only the adapter records are partners; records appended here never are.
  const std::size_t adapter_count = gpus.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const NvidiaGpuLine& line = lines[i];
    std::size_t rank = 0;  // earlier lines of this name
    for (std::size_t j = 0; j < i; ++j) rank += lines[j].name == line.name ? 1 : 0;

    GpuReport* partner = nullptr;
    for (std::size_t r = 0; r < adapter_count; ++r) {
      if (gpus[r].name != line.name) continue;
      if (rank == 0) {
        partner = &gpus[r];
        break;
      }
      --rank;
    }
    if (partner == nullptr) {
      gpus.push_back(GpuReport{line.name, {}, {}, {}, {}, std::string(kSourceNvidiaSmi), {}});
      partner = &gpus.back();
    } else {
      partner->source = std::string(kSourcePciNvidiaSmi);
    }
    // An empty driver field overwrites the adapter's driver version with null.
    partner->driver_version = line.driver_version;
    partner->dedicated_vram_bytes = line.total_bytes;
    partner->used_vram_bytes = line.used_bytes;
    partner->free_vram_bytes = line.free_bytes;
    // The process list is not split by GPU, so each touched record gets the same copy.
    partner->active_compute_processes = processes;
  }
}

}  // namespace tolmak::shell
