// The GGUF metadata reader: header, metadata key-value section and tensor
// information table of a GGUF file (versions 2 and 3), summarised as
// architecture, name, file type, quantization label and parameter count.
// Tensor data is never read. Every count and length the file declares is
// bounded before anything is allocated or looped over.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tolmak::provisioning {

struct GgufSummary {
  std::uint32_t version = 0;
  std::uint64_t tensor_count = 0;
  std::uint64_t metadata_count = 0;
  std::string architecture;
  std::optional<std::string> name;
  std::optional<std::uint32_t> file_type;
  std::string quantization;
  std::uint64_t parameter_count = 0;
};

struct GgufError {
  enum class Kind { Io, NotGguf, UnsupportedVersion, InvalidMetadata };
  Kind kind = Kind::Io;
  std::string text;           // Io: the I/O error's text; InvalidMetadata: the description
  std::uint32_t value = 0;    // NotGguf: the magic read; UnsupportedVersion: the version
};

// "GGUF I/O error: {}", "not a GGUF file (magic 0x{:x})", "unsupported GGUF
// version {}", "invalid GGUF metadata: {}".
std::string gguf_error_text(const GgufError& error);

std::expected<GgufSummary, GgufError> read_gguf_summary(const std::filesystem::path& path);

// Limits of the reader.
inline constexpr std::uint64_t kGgufMaxCount = 1'000'000;          // tensors, metadata pairs
inline constexpr std::uint64_t kGgufMaxString = 16u << 20;         // bytes
inline constexpr std::uint64_t kGgufMaxArray = 10'000'000;         // elements per array
inline constexpr std::size_t kGgufMaxArrayNesting = 64;            // arrays inside arrays

// A metadata value as the summary uses it: u32, u64, string, or skipped.
struct GgufSkipped {};
using GgufValue = std::variant<GgufSkipped, std::uint32_t, std::uint64_t, std::string>;

// The label of the file type when it has one, else of the tensor type with
// the most elements (ties to the higher type), else "unknown".
std::string derive_gguf_quantization(std::optional<std::uint32_t> file_type,
                                     const std::map<std::uint32_t, std::uint64_t>& elements_by_type);

}  // namespace tolmak::provisioning
