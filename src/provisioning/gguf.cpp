/*
 * Reads the fixed header, the metadata key-value section and the tensor information table of a
 * GGUF file in one forward pass through a buffered Reader, never touching tensor data. Each
 * declared count, string length, array size and nesting depth is checked against the reader's
 * limits before memory is sized or a loop runs from it. Metadata values are decoded only when they
 * are u32, u64 or string, and arrays and other fixed-size values are skipped. The pass keeps three
 * keys, requires general.architecture, sums tensor element counts into a parameter total and a
 * per-type tally, and then derives a quantization label from the file type or that tally.
 */
#include "provisioning/gguf.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"

namespace tolmak::provisioning {
namespace {

using Fail = std::unexpected<GgufError>;

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" little-endian
constexpr std::uint32_t kTypeUint32 = 4;
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;
constexpr std::uint32_t kTypeUint64 = 10;
// Highest value type code accepted; read_value and skip_array report anything above it as
// unsupported.
constexpr std::uint32_t kMaxType = 12;

// Both helpers leave GgufError::value at 0, which only NotGguf and UnsupportedVersion use.
Fail invalid(std::string text) { return Fail(GgufError{GgufError::Kind::InvalidMetadata, std::move(text), 0}); }
Fail io_error(std::string text) { return Fail(GgufError{GgufError::Kind::Io, std::move(text), 0}); }

// Byte size of a fixed-size value type; 0 for string, array and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
  // Groups codes by byte width; codes 8 and 9 fall to the default 0 because their size is only
  // known by reading them, so callers treat 0 as not fixed-size.
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// Reads through an 8 KiB buffer; skips move inside the buffer or seek past it.
class Reader {
 public:
  // Takes ownership of the open handle, so the file stays open as long as the Reader lives.
  explicit Reader(platform::FileHandle file) : file_(std::move(file)) {}

  // Copies exactly `size` bytes, refilling the buffer from the file whenever it is drained; a read
  // returning zero bytes before `size` is met fails as an unexpected end of file, so a short value
  // never succeeds.
  std::expected<void, GgufError> read(char* out, std::size_t size) {
    while (size > 0) {
      if (begin_ == end_) {
        auto n = file_.read_some(buffer_);
        if (!n) return io_error(platform::error_text(n.error().code));
        if (*n == 0) return io_error("unexpected end of file");
        begin_ = 0;
        end_ = *n;
      }
      const std::size_t take = std::min(size, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      size -= take;
    }
    return {};
  }

  template <typename T>
  std::expected<T, GgufError> number() {
    std::array<unsigned char, sizeof(T)> bytes;
    if (auto r = read(reinterpret_cast<char*>(bytes.data()), bytes.size()); !r) return std::unexpected(r.error());
    T value = 0;
    // Assembles bytes least significant first, so the result does not depend on the host's byte
    // order: bytes 01 02 03 04 read as a u32 give 0x04030201.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
  }

  std::expected<void, GgufError> skip(std::uint64_t count) {
    const std::size_t buffered = end_ - begin_;
    if (count <= buffered) {
      begin_ += static_cast<std::size_t>(count);
      return {};
    }
    // A skip past the buffer drops what is buffered and seeks the remainder: with 100 bytes
    // buffered, skip(300) seeks forward 200.
    begin_ = end_ = 0;
    if (auto r = platform::seek_forward(file_, count - buffered); !r) {
      return io_error(platform::error_text(r.error().code));
    }
    return {};
  }

  // A length-prefixed UTF-8 string into `out` (reused between calls).
  std::expected<void, GgufError> string(std::string& out) {
    auto length = number<std::uint64_t>();
    if (!length) return std::unexpected(length.error());
    // Checked before resize, so a declared length above the limit never sizes an allocation.
    if (*length > kGgufMaxString) return invalid("string exceeds parser safety limit");
    out.resize(static_cast<std::size_t>(*length));
    if (auto r = read(out.data(), out.size()); !r) return r;
    if (!text::is_valid_utf8(out)) return invalid("metadata string is not valid UTF-8");
    return {};
  }

 private:
  platform::FileHandle file_;
  // The unread part of the buffer is [begin_, end_); begin_ == end_ means the next read must
  // refill from the file.
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads an array's element count and bounds it; the bound also keeps remaining * size in
// skip_array within u64.
std::expected<std::uint64_t, GgufError> array_count(Reader& reader) {
  auto count = reader.number<std::uint64_t>();
  if (!count) return count;
  if (*count > kGgufMaxArray) return invalid("metadata array exceeds parser safety limit");
  return count;
}

Fail unsupported_type(std::uint32_t type) { return invalid("unsupported GGUF value type " + std::to_string(type)); }

// Skips the elements of an array whose header (element type and count) has
// been read, nested arrays included, without recursion.
std::expected<void, GgufError> skip_array(Reader& reader, std::uint32_t element_type, std::uint64_t count,
                                          std::string& scratch) {
  struct Level {
    std::uint32_t type;
    std::uint64_t remaining;
  };
  std::vector<Level> stack;
  stack.push_back({element_type, count});
  while (!stack.empty()) {
    // top is not used after the push_back below, which may reallocate the stack.
    Level& top = stack.back();
    // A drained level pops; an empty array therefore passes without its element type being
    // checked.
    if (top.remaining == 0) {
      stack.pop_back();
      continue;
    }
    if (top.type > kMaxType) return unsupported_type(top.type);
    // Fixed-size elements go in one skip rather than one at a time: 1,000 elements of a 4-byte
    // type become one skip of 4,000 bytes.
    if (const std::uint64_t size = fixed_size(top.type); size != 0) {
      // count <= 10,000,000 and size <= 8: the product cannot overflow.
      const std::uint64_t bytes = top.remaining * size;
      top.remaining = 0;
      if (auto r = reader.skip(bytes); !r) return r;
      continue;
    }
    // Counted off before reading the one string or nested array, so this level resumes correctly
    // once that element is done.
    --top.remaining;
    if (top.type == kTypeString) {
      if (auto r = reader.string(scratch); !r) return r;
      continue;
    }
    // A nested array.
    auto type = reader.number<std::uint32_t>();
    if (!type) return std::unexpected(type.error());
    auto n = array_count(reader);
    if (!n) return std::unexpected(n.error());
    // Checked before pushing, so the stack never holds more than kGgufMaxArrayNesting levels, the
    // outermost array included.
    if (stack.size() >= kGgufMaxArrayNesting) return invalid("metadata array nesting exceeds parser safety limit");
    stack.push_back({*type, *n});
  }
  return {};
}

// Only u32, u64 and string values are kept, since the summary uses no others; arrays are walked
// and skipped, and other known types are skipped by their width.
std::expected<GgufValue, GgufError> read_value(Reader& reader, std::uint32_t type, std::string& scratch) {
  if (type > kMaxType) return unsupported_type(type);
  switch (type) {
    case kTypeUint32: {
      auto v = reader.number<std::uint32_t>();
      if (!v) return std::unexpected(v.error());
      return GgufValue(*v);
    }
    case kTypeUint64: {
      auto v = reader.number<std::uint64_t>();
      if (!v) return std::unexpected(v.error());
      return GgufValue(*v);
    }
    case kTypeString: {
      std::string s;
      if (auto r = reader.string(s); !r) return std::unexpected(r.error());
      return GgufValue(std::move(s));
    }
    case kTypeArray: {
      auto element_type = reader.number<std::uint32_t>();
      if (!element_type) return std::unexpected(element_type.error());
      auto count = array_count(reader);
      if (!count) return std::unexpected(count.error());
      if (auto r = skip_array(reader, *element_type, *count, scratch); !r) return std::unexpected(r.error());
      return GgufValue(GgufSkipped{});
    }
    default:
      // Reached only by fixed-size codes, because the u32, string, array and u64 codes have their
      // own cases and codes above kMaxType were rejected.
      if (auto r = reader.skip(fixed_size(type)); !r) return std::unexpected(r.error());
      return GgufValue(GgufSkipped{});
  }
}

// File-type codes and tensor-type codes are separate numberings, so the same label sits under
// different codes in the two tables, such as Q8_0 under 7 here and 8 below.
std::optional<std::string_view> file_type_label(std::uint32_t type) {
  switch (type) {
    case 2: return "Q4_0";
    case 3: return "Q4_1";
    case 7: return "Q8_0";
    case 14: return "Q4_K - Small";
    case 15: return "Q4_K - Medium";
    case 16: return "Q5_K - Small";
    case 17: return "Q5_K - Medium";
    case 18: return "Q6_K";
    case 19: return "Q8_K";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> tensor_type_label(std::uint32_t type) {
  switch (type) {
    case 2: return "Q4_0";
    case 3: return "Q4_1";
    case 8: return "Q8_0";
    case 12: return "Q4_K";
    case 13: return "Q5_K";
    case 14: return "Q6_K";
    case 15: return "Q8_K";
    default: return std::nullopt;
  }
}

}  // namespace

std::string gguf_error_text(const GgufError& error) {
  switch (error.kind) {
    case GgufError::Kind::Io: return "GGUF I/O error: " + error.text;
    case GgufError::Kind::NotGguf: {
      // 16 bytes hold the 0x prefix, at most eight hex digits of a u32 and the terminator.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", error.value);
      return "not a GGUF file (magic " + std::string(hex) + ")";
    }
    case GgufError::Kind::UnsupportedVersion: return "unsupported GGUF version " + std::to_string(error.value);
    case GgufError::Kind::InvalidMetadata: return "invalid GGUF metadata: " + error.text;
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

std::string derive_gguf_quantization(std::optional<std::uint32_t> file_type,
                                     const std::map<std::uint32_t, std::uint64_t>& elements_by_type) {
  // A file type with a label wins even if the tensors say otherwise; an unlabelled or absent file
  // type falls through to the tally.
  if (file_type) {
    if (auto label = file_type_label(*file_type)) return std::string(*label);
  }
  if (elements_by_type.empty()) return "unknown";
  auto chosen = elements_by_type.begin();
  // The map iterates in ascending type order and >= lets a later equal count replace the choice,
  // so {2: 100, 14: 100} chooses 14.
  for (auto it = elements_by_type.begin(); it != elements_by_type.end(); ++it) {
    if (it->second >= chosen->second) chosen = it;
  }
  auto label = tensor_type_label(chosen->first);
  // A most common type without a label yields "unknown" rather than falling back to the next most
  // common type.
  return label ? std::string(*label) : "unknown";
}

std::expected<GgufSummary, GgufError> read_gguf_summary(const std::filesystem::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return io_error(platform::error_text(file.error().code));
  Reader reader(std::move(*file));

  // Fields are checked in file order as they are read, so a wrong magic is reported before the
  // version is even read.
  auto magic = reader.number<std::uint32_t>();
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kMagic) return Fail(GgufError{GgufError::Kind::NotGguf, {}, *magic});
  auto version = reader.number<std::uint32_t>();
  if (!version) return std::unexpected(version.error());
  // Only versions 2 and 3 pass; any other fails with the version carried in GgufError::value.
  if (*version != 2 && *version != 3) return Fail(GgufError{GgufError::Kind::UnsupportedVersion, {}, *version});

  GgufSummary summary;
  summary.version = *version;
  auto tensors = reader.number<std::uint64_t>();
  if (!tensors) return std::unexpected(tensors.error());
  auto pairs = reader.number<std::uint64_t>();
  if (!pairs) return std::unexpected(pairs.error());
  // Both counts are bounded before either drives a loop; a file declaring 2,000,000 pairs fails
  // here without reading a single key.
  if (*tensors > kGgufMaxCount || *pairs > kGgufMaxCount) {
    return invalid("metadata or tensor count exceeds parser safety limit");
  }
  summary.tensor_count = *tensors;
  summary.metadata_count = *pairs;

  std::optional<std::string> architecture;
  std::string key;
  // scratch backs strings that are read and then discarded: strings inside skipped arrays and
  // tensor names.
  std::string scratch;
  for (std::uint64_t i = 0; i < summary.metadata_count; ++i) {
    if (auto r = reader.string(key); !r) return std::unexpected(r.error());
    auto type = reader.number<std::uint32_t>();
    if (!type) return std::unexpected(type.error());
    auto value = read_value(reader, *type, scratch);
    if (!value) return std::unexpected(value.error());
    // A repeated key overwrites the earlier value, so the last occurrence wins; a key whose value
    // has an unexpected type leaves the field as it was.
    if (key == "general.name") {
      if (auto* s = std::get_if<std::string>(&*value)) summary.name = std::move(*s);
    } else if (key == "general.architecture") {
      if (auto* s = std::get_if<std::string>(&*value)) architecture = std::move(*s);
    } else if (key == "general.file_type") {
      if (auto* v32 = std::get_if<std::uint32_t>(&*value)) {
        summary.file_type = *v32;
      } else if (auto* v64 = std::get_if<std::uint64_t>(&*value)) {
        // A u64 file type that does not fit in u32 clears file_type, leaving the quantization to
        // the tensor tally.
        summary.file_type = *v64 <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v64))
                                               : std::nullopt;
      }
    }
  }
  // Checked only after every pair is read, so the key may appear anywhere in the section.
  if (!architecture) return invalid("general.architecture is missing from the GGUF metadata");
  summary.architecture = std::move(*architecture);

  std::map<std::uint32_t, std::uint64_t> elements_by_type;
  for (std::uint64_t i = 0; i < summary.tensor_count; ++i) {
    if (auto r = reader.string(scratch); !r) return std::unexpected(r.error());
    auto dimensions = reader.number<std::uint32_t>();
    if (!dimensions) return std::unexpected(dimensions.error());
    // The count must lie in 1 to 8 before it drives the extent loop.
    if (*dimensions < 1 || *dimensions > 8) {
      return invalid("tensor dimensions count " + std::to_string(*dimensions) + " is outside the supported range");
    }
    std::uint64_t product = 1;
    for (std::uint32_t d = 0; d < *dimensions; ++d) {
      auto extent = reader.number<std::uint64_t>();
      if (!extent) return std::unexpected(extent.error());
      // Each extent multiplies into the tensor's element count: extents 4096 and 32000 give
      // 131,072,000.
      if (__builtin_mul_overflow(product, *extent, &product)) return invalid("tensor parameter count overflows u64");
    }
    auto tensor_type = reader.number<std::uint32_t>();
    if (!tensor_type) return std::unexpected(tensor_type.error());
    // The data offset is read only to move past it; tensor data is never visited.
    if (auto offset = reader.number<std::uint64_t>(); !offset) return std::unexpected(offset.error());
    if (__builtin_add_overflow(summary.parameter_count, product, &summary.parameter_count)) {
      return invalid("total parameter count overflows u64");
    }
    elements_by_type[*tensor_type] += product;  // bounded by the checked total
  }
  summary.quantization = derive_gguf_quantization(summary.file_type, elements_by_type);
  return summary;
}

}  // namespace tolmak::provisioning
