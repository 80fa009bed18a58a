/*
 * Checks the GGUF header reader, which turns a model file into a summary or into one error,
 * against byte streams that GgufBuilder assembles field by field. The GgufTest fixture writes each
 * stream to the same file in a temporary directory and reads it back, so every case overwrites the
 * previous one. Two helpers build the inputs: a small valid model, and a chain of nested arrays of
 * chosen depth. The tests cover truncation at every byte, the per-field safety limits with each
 * bound taken on both sides, the precedence rules for quantization and file type, and a missing
 * file.
 */
#include "provisioning/gguf.hpp"

#include <gtest/gtest.h>

#include "platform/support/temp_dir.hpp"
#include "provisioning/support/gguf_builder.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

using testing::GgufBuilder;

class GgufTest : public ::testing::Test {
 protected:
  // Writes the bytes to a fixed name under the temporary directory before parsing, so the reader
  // is exercised through the file system rather than from memory.
  std::expected<GgufSummary, GgufError> read(const std::string& bytes) {
    const auto path = dir_ / "m.gguf";
    testing::write_file(path, bytes);
    return read_gguf_summary(path);
  }
  // Collapses the outcome to one string so table cases can compare successes and failures alike;
  // "(read)" marks a successful parse.
  std::string error_of(const std::string& bytes) {
    auto r = read(bytes);
    return r ? std::string("(read)") : gguf_error_text(r.error());
  }
  platform::testing::TempDir dir_;
};

// A small valid model: architecture, name, a file type, two tensors.
GgufBuilder small_model() {
  // The header declares 2 tensors and 3 metadata pairs, matching the three key-value calls and the
  // two tensor calls below.
  GgufBuilder b;
  b.header(2, 3).kv_string("general.architecture", "tolmak35").kv_string("general.name", "Tiny").kv_u32("general.file_type", 14);
  // The parameter count is the sum of element products: 4*8 + 10 = 42, which SmallModelSummary
  // expects.
  b.tensor("a", {4, 8}, 12).tensor("b", {10}, 0);
  return b;
}

// An array value nested `depth` levels deep (the innermost an empty UINT8 array).
GgufBuilder nested_arrays(std::size_t depth) {
  GgufBuilder b;
  // Two pairs are declared: the architecture and the "deep" key, whose value type 9 is an array.
  b.header(0, 2).kv_string("general.architecture", "x").str("deep").u32(9);
  // Each extra level adds an element type of 9 and a count of 1, so the value holds `depth` arrays
  // in total.
  for (std::size_t level = 1; level < depth; ++level) b.u32(9).u64(1);
  // The innermost array has element type 0 and zero elements, which ends the chain without any
  // payload bytes.
  b.u32(0).u64(0);
  return b;
}

TEST_F(GgufTest, SmallModelSummary) {
  auto s = read(small_model().bytes());
  ASSERT_TRUE(s.has_value()) << gguf_error_text(s.error());
  EXPECT_EQ(s->version, 3u);
  EXPECT_EQ(s->tensor_count, 2u);
  EXPECT_EQ(s->metadata_count, 3u);
  EXPECT_EQ(s->architecture, "tolmak35");
  EXPECT_EQ(s->name, "Tiny");
  EXPECT_EQ(s->file_type, 14u);
  // File type 14 maps to this label, taking precedence over what the tensor types would give.
  EXPECT_EQ(s->quantization, "Q4_K - Small");
  EXPECT_EQ(s->parameter_count, 42u);
}

// Every cut inside the header and the tables is an I/O error; the tensor
// data after them is never needed.
TEST_F(GgufTest, TruncationInsideEveryFieldIsAnIoError) {
  const std::string full = small_model().bytes();
  // Stops one byte short of the whole stream, so every proper prefix, including the empty one,
  // must fail with the same end-of-file error.
  for (std::size_t length = 0; length < full.size(); ++length) {
    EXPECT_EQ(error_of(full.substr(0, length)), "GGUF I/O error: unexpected end of file") << "length " << length;
  }
  EXPECT_EQ(error_of(full), "(read)");
}

TEST_F(GgufTest, HeaderLimitsAndMetadataErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A key exactly at the string limit; the case that uses it must still parse.
  const std::string max_string(kGgufMaxString, 'a');
  // Limits are tested on both sides: a value at the limit parses, and one more is refused with the
  // safety-limit message.
  const Case cases[] = {
      {"three bytes", "GGU", "GGUF I/O error: unexpected end of file"},
      {"zero magic", std::string(24, '\0'), "not a GGUF file (magic 0x0)"},
      {"other magic", GgufBuilder().raw("GGML").u32(3).bytes(), "not a GGUF file (magic 0x4c4d4747)"},
      {"version 1", GgufBuilder().header(0, 0, 1).bytes(), "unsupported GGUF version 1"},
      {"version 4", GgufBuilder().header(0, 0, 4).bytes(), "unsupported GGUF version 4"},
      {"version 2", GgufBuilder().header(0, 1, 2).kv_string("general.architecture", "a").bytes(), "(read)"},
      {"1,000,000 tensors pass the limit", GgufBuilder().header(1'000'000, 0).bytes(),
       "invalid GGUF metadata: general.architecture is missing from the GGUF metadata"},
      {"1,000,001 tensors", GgufBuilder().header(1'000'001, 0).bytes(),
       "invalid GGUF metadata: metadata or tensor count exceeds parser safety limit"},
      {"1,000,001 pairs", GgufBuilder().header(0, 1'000'001).bytes(),
       "invalid GGUF metadata: metadata or tensor count exceeds parser safety limit"},
      {"absurd count", GgufBuilder().header(UINT64_MAX, UINT64_MAX).bytes(),
       "invalid GGUF metadata: metadata or tensor count exceeds parser safety limit"},
      {"16 MiB key", GgufBuilder().header(0, 2).str(max_string).u32(0).raw("x").kv_string("general.architecture", "a").bytes(),
       "(read)"},
      {"key one byte longer, refused before its bytes", GgufBuilder().header(0, 1).u64(kGgufMaxString + 1).bytes(),
       "invalid GGUF metadata: string exceeds parser safety limit"},
      {"absurd string length", GgufBuilder().header(0, 1).u64(UINT64_MAX).bytes(),
       "invalid GGUF metadata: string exceeds parser safety limit"},
      {"key not UTF-8", GgufBuilder().header(0, 1).str("general.\xff").u32(4).u32(1).bytes(),
       "invalid GGUF metadata: metadata string is not valid UTF-8"},
      {"value type 13", GgufBuilder().header(0, 1).str("k").u32(13).bytes(),
       "invalid GGUF metadata: unsupported GGUF value type 13"},
      {"10,000,000 UINT8 elements", GgufBuilder().header(0, 2).str("k").u32(9).u32(0).u64(kGgufMaxArray)
                                        .raw(std::string(kGgufMaxArray, '\0')).kv_string("general.architecture", "a").bytes(),
       "(read)"},
      {"10,000,001 elements", GgufBuilder().header(0, 1).str("k").u32(9).u32(0).u64(kGgufMaxArray + 1).bytes(),
       "invalid GGUF metadata: metadata array exceeds parser safety limit"},
      {"array skipped past the end of the file", GgufBuilder().header(0, 2).str("k").u32(9).u32(12).u64(4).bytes(),
       "GGUF I/O error: unexpected end of file"},
      {"empty array of an invalid type", GgufBuilder().header(0, 2).str("k").u32(9).u32(99).u64(0)
                                             .kv_string("general.architecture", "a").bytes(), "(read)"},
      {"array of an invalid type", GgufBuilder().header(0, 1).str("k").u32(9).u32(99).u64(1).bytes(),
       "invalid GGUF metadata: unsupported GGUF value type 99"},
      {"string array element not UTF-8", GgufBuilder().header(0, 1).str("k").u32(9).u32(8).u64(2).str("ok").str("\xc3(").bytes(),
       "invalid GGUF metadata: metadata string is not valid UTF-8"},
      {"nesting 64", nested_arrays(64).bytes(), "(read)"},
      {"nesting 65", nested_arrays(65).bytes(), "invalid GGUF metadata: metadata array nesting exceeds parser safety limit"},
      {"architecture as an array", GgufBuilder().header(0, 1).str("general.architecture").u32(9).u32(8).u64(1).str("x").bytes(),
       "invalid GGUF metadata: general.architecture is missing from the GGUF metadata"},
      {"architecture missing", GgufBuilder().header(0, 1).kv_string("general.name", "n").bytes(),
       "invalid GGUF metadata: general.architecture is missing from the GGUF metadata"},
      {"tensor with 0 dimensions", GgufBuilder().header(1, 1).kv_string("general.architecture", "a").str("t").u32(0).bytes(),
       "invalid GGUF metadata: tensor dimensions count 0 is outside the supported range"},
      {"tensor with 9 dimensions", GgufBuilder().header(1, 1).kv_string("general.architecture", "a").str("t").u32(9).bytes(),
       "invalid GGUF metadata: tensor dimensions count 9 is outside the supported range"},
      {"tensor with 8 dimensions", GgufBuilder().header(1, 1).kv_string("general.architecture", "a")
                                       .tensor("t", {1, 1, 1, 1, 1, 1, 1, 1}, 0).bytes(), "(read)"},
      {"dimensions 2^32 x 2^32", GgufBuilder().header(1, 1).kv_string("general.architecture", "a")
                                     .tensor("t", {1ull << 32, 1ull << 32}, 0).bytes(),
       "invalid GGUF metadata: tensor parameter count overflows u64"},
      {"total beyond 64 bits", GgufBuilder().header(2, 1).kv_string("general.architecture", "a")
                                   .tensor("t", {1ull << 63}, 0).tensor("u", {1ull << 63}, 0).bytes(),
       "invalid GGUF metadata: total parameter count overflows u64"},
  };
  // Each case is labelled with its name so a failure shows which input broke.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.expected) << c.name;
}

// 1,000,000 levels declared: refused at level 65 without reading the rest.
TEST_F(GgufTest, DeepNestingIsRefusedAtTheLimit) {
  // The stream is far shorter than 1,000,000 levels would need, so getting the nesting error
  // rather than an I/O error shows the depth check fires while reading level 65.
  EXPECT_EQ(error_of(nested_arrays(1'000'000).bytes()),
            "invalid GGUF metadata: metadata array nesting exceeds parser safety limit");
}

TEST_F(GgufTest, QuantizationAndFileType) {
  // Builds a file with the architecture key first, then whatever `metadata` writes, then one
  // single-dimension tensor per (element count, type) pair; `pairs` excludes the architecture key,
  // hence the +1.
  auto with = [](const std::function<void(GgufBuilder&)>& metadata, std::uint64_t pairs,
                 const std::vector<std::pair<std::uint64_t, std::uint32_t>>& tensors) {
    GgufBuilder b;
    b.header(tensors.size(), pairs + 1).kv_string("general.architecture", "a");
    metadata(b);
    int i = 0;
    // Tensor names are t0, t1, ... so each tensor gets a distinct name.
    for (auto [elements, type] : tensors) b.tensor("t" + std::to_string(i++), {elements}, type);
    return b.bytes();
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string quantization;
    std::optional<std::uint32_t> file_type;
  };
  // The first cases fix precedence: a recognised UINT32 file type decides the label, a value of
  // another integer type is dropped, and an unlabelled file type leaves the label to the tensor
  // types, with a tie in element count going to the higher type.
  const Case cases[] = {
      {"file type 15 wins over tensors", with([](auto& b) { b.kv_u32("general.file_type", 15); }, 1, {{100, 12}}),
       "Q4_K - Medium", 15},
      {"file type as INT32 is ignored", with([](auto& b) { b.str("general.file_type").u32(5).u32(15); }, 1, {{100, 14}}),
       "Q6_K", std::nullopt},
      {"unlabelled file type, tie to the higher tensor type",
       with([](auto& b) { b.kv_u32("general.file_type", 1); }, 1, {{100, 12}, {100, 14}}), "Q6_K", 1},
      {"mostly F32", with([](auto&) {}, 0, {{1000, 0}, {10, 12}}), "unknown", std::nullopt},
      {"no tensors", with([](auto&) {}, 0, {}), "unknown", std::nullopt},
      {"file type as UINT64", with([](auto& b) { b.kv_u64("general.file_type", 2); }, 1, {}), "Q4_0", 2},
      {"UINT64 beyond 32 bits clears an earlier value",
       with([](auto& b) { b.kv_u32("general.file_type", 7).kv_u64("general.file_type", 1ull << 32); }, 2, {{5, 8}}),
       "Q8_0", std::nullopt},
      {"last file type wins",
       with([](auto& b) { b.kv_u32("general.file_type", 7).kv_u32("general.file_type", 18); }, 2, {}), "Q6_K", 18},
  };
  // Every input here is valid, so a parse failure stops the test and shows the error text.
  for (const auto& c : cases) {
    auto s = read(c.bytes);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << gguf_error_text(s.error());
    EXPECT_EQ(s->quantization, c.quantization) << c.name;
    EXPECT_EQ(s->file_type, c.file_type) << c.name;
  }
}

TEST_F(GgufTest, MissingFileIsAnIoError) {
  // The error text carries the system error message for the failed open.
  auto r = read_gguf_summary(dir_ / "absent.gguf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(gguf_error_text(r.error()), "GGUF I/O error: No such file or directory");
}

}  // namespace
}  // namespace tolmak::provisioning
