/*
 * Tests the SHA-256 helpers used in provisioning and the command that hashes a local GGUF model.
 * File hashes are checked against known answers and against OpenSSL's one-shot SHA256 at sizes one
 * byte either side of 1 MiB and 4 MiB. The command's path rules are exercised on real files, a
 * directory and symlinks in a temporary directory. Failures are compared through the texts that
 * describe produces.
 */
#include "provisioning/asset_hashing.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "platform/support/temp_dir.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

// The reference digest is computed in one call over the whole string and hex-encoded by the same
// encoder the code under test uses, so only the streaming read can make the results differ.
std::string one_shot_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  hex_encode_digest(std::span<const std::uint8_t>(digest, sizeof digest), out);
  return out;
}

TEST(Sha256File, KnownAnswersAndBufferBoundaries) {
  platform::testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(*sha256_file_hex(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  testing::write_file(dir / "abc", "abc");
  EXPECT_EQ(*sha256_file_hex(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string bytes;
  // The byte pattern varies along the buffer, so a dropped or repeated chunk changes the digest.
  // The buffer is one byte longer than 4 MiB, so every listed size can be cut from it.
  for (std::size_t i = 0; i < (4u << 20) + 1; ++i) bytes.push_back(static_cast<char>((i * 131) >> 3));
  for (std::size_t size : {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, (4u << 20) - 1, 4u << 20, (4u << 20) + 1}) {
    const std::string content = bytes.substr(0, size);
    testing::write_file(dir / "f", content);
    const std::string expected = one_shot_hex(content);
    EXPECT_EQ(*sha256_file_hex(dir / "f"), expected) << size;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    // sha256_of_file is given a 4 MiB chunk size and reports progress as bytes done and total. Its
    // last report must equal the file size, including sizes that end partway through a chunk.
    auto chunked = sha256_of_file(dir / "f", 4u << 20, [&](std::uint64_t done, std::uint64_t of) { last = done; total = of; });
    EXPECT_EQ(*chunked, expected) << size;
    EXPECT_EQ(last, size);
    EXPECT_EQ(total, size);
  }
  // A missing file gives an error whose code is the errno value ENOENT.
  EXPECT_EQ(sha256_file_hex(dir / "missing").error().code, ENOENT);
  // Hex digests match regardless of letter case, but strings of different lengths never match.
  EXPECT_TRUE(digests_equal_ignoring_case("abCD", "ABcd"));
  EXPECT_FALSE(digests_equal_ignoring_case("abc", "abcd"));
}

// The answer shows the canonical path, so .. segments and symlinks are resolved before the
// extension is checked. Only a final .gguf extension, in any case, passes; .gguf.part and a bare
// name do not. A relative path is refused outright.
TEST(HashingCommand, PathRulesAndTexts) {
  platform::testing::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  testing::write_file(root / "m.gguf", "abc");
  testing::write_file(root / "upper.GGUF", "abc");
  testing::write_file(root / "model.gguf.part", "abc");
  testing::write_file(root / "model", "abc");
  testing::write_file(root / "\xff.gguf", "abc");
  std::filesystem::create_directories(root / "x.gguf");
  // The symlink targets a file whose name holds an invalid UTF-8 byte. The expected answer shows
  // that byte replaced, so the displayed path is converted with substitution.
  std::filesystem::create_symlink(root / "\xff.gguf", root / "link.gguf");
  std::filesystem::create_symlink(root / "m.gguf", root / "to-m.bin");

  struct Case {
    std::string path;
    std::string expected;  // the JSON answer or the error text
  };
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto answer = [&](const std::string& shown) {
    return "{\"path\":\"" + shown + "\",\"algorithm\":\"SHA-256\",\"sha256\":\"" + abc + "\"}";
  };
  const Case cases[] = {
      {(root / "m.gguf").string(), answer((root / "m.gguf").string())},
      {(root / "upper.GGUF").string(), answer((root / "upper.GGUF").string())},
      {(root / "x.gguf" / ".." / "m.gguf").string(), answer((root / "m.gguf").string())},
      {(root / "link.gguf").string(), answer((root).string() + "/\xef\xbf\xbd.gguf")},
      {"m.gguf", "GGUF model path must be absolute"},
      {(root / "missing.gguf").string(), "cannot resolve GGUF model path: No such file or directory"},
      {(root / "x.gguf").string(), "GGUF model path is not a regular file"},
      {(root / "model.gguf.part").string(), "model must point directly to a .gguf file"},
      {(root / "model").string(), "GGUF model has no valid filename extension"},
      {(root / "to-m.bin").string(), answer((root / "m.gguf").string())},
  };
  for (const auto& c : cases) {
    auto r = calculate_local_gguf_sha256(c.path);
    // Successes are compared as compact JSON and failures by their describe text, so one expected
    // column serves both.
    EXPECT_EQ(r ? json::dump_compact(to_json(*r)) : describe(r.error()), c.expected) << c.path;
  }
}

// The texts of failures the file system has to cause (the others are reached above).
TEST(HashingCommand, SystemFailureTexts) {
  using K = AssetError::Kind;
  // Each error kind pairs its own prefix with the system's text for its errno value.
  const std::pair<AssetError, std::string> cases[] = {
      {{.kind = K::GgufHash, .error_code = EIO}, "cannot hash GGUF: Input/output error"},
      {{.kind = K::ServerHash, .error_code = EACCES}, "cannot hash llama-server.exe: Permission denied"},
      {{.kind = K::ModelStatus, .error_code = ENOENT}, "cannot read GGUF metadata: No such file or directory"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(describe(error), text);
}

// calculate_known_local_model_sha256 looks for the configured model file under the root given to
// set_legacy_root. Before the file exists, the path cannot be resolved. An empty file then hashes
// to the digest of empty input.
TEST(HashingCommand, KnownModelUsesTheLegacyFolder) {
  platform::testing::TempDir dir;
  ProvisioningConfig config = testing::release_like_config();
  set_legacy_root(config, dir.path().string());
  auto missing = calculate_known_local_model_sha256(config);
  EXPECT_EQ(missing.error().kind, AssetError::Kind::PathUnresolvable);
  EXPECT_EQ(describe(missing.error()), "cannot resolve GGUF model path: No such file or directory");
  testing::write_file(dir / "tolmak3.8-27b" / "Tolmak3.8-27B-UD-Q4_K_XL.gguf", "");
  auto found = calculate_known_local_model_sha256(config);
  ASSERT_TRUE(found.has_value()) << describe(found.error());
  EXPECT_EQ(found->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tolmak::provisioning
