/*
 * Checks the provisioning asset manifest from end to end. The embedded JSON text is pinned byte
 * for byte against a template, then read back, listed, validated and identity-checked. Further
 * tests cover the order in which artifact and manifest validation rules fire, the error texts, the
 * deserializer's reading rules, and which manifest fields the identity check compares. Most tests
 * start from `release_like_config()` and change one thing per table case, with one expected
 * outcome per case, so a new rule is usually a new row.
 */
#include "provisioning/asset_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "provisioning/provisioning_config.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"

namespace tolmak::provisioning {
namespace {

using testing::release_like_config;

// Searching resumes just past the inserted text, so a `to` that contains `from` is not rescanned:
// replacing "@A@" by "x@A@" in "@A@" gives "x@A@" after one pass, because the next search starts
// at offset 4, where nothing is left.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The embedded text with the release-only values as placeholders.
constexpr std::string_view kEmbeddedTemplate = R"({
  "schemaVersion": 1,
  "product": "朔禾本地模型中台",
  "runtime": {
    "version": "b10448",
    "llamaCppCommit": "ad1de39e0",
    "backend": "cuda-12.4",
    "sourceRepository": "https://github.com/ggml-org/llama.cpp",
    "license": "MIT",
    "artifacts": [
      {
        "id": "llama-binaries",
        "artifactType": "runtime",
        "version": "b10448",
        "downloadUrl": "https://github.com/ggml-org/llama.cpp/releases/download/b10448/llama-b10448-bin-win-cuda-12.4-x64.zip",
        "fileName": "llama-b10448-bin-win-cuda-12.4-x64.zip",
        "bytes": 250791166,
        "sha256": "@LLAMA@"
      },
      {
        "id": "cuda-runtime-dlls",
        "artifactType": "runtime",
        "version": "b10448",
        "downloadUrl": "https://github.com/ggml-org/llama.cpp/releases/download/b10448/cudart-llama-bin-win-cuda-12.4-x64.zip",
        "fileName": "cudart-llama-bin-win-cuda-12.4-x64.zip",
        "bytes": 391443627,
        "sha256": "@CUDA@"
      }
    ]
  },
  "model": {
    "artifact": {
      "id": "tolmak3.8-27b-ud-q4-k-xl",
      "artifactType": "model",
      "version": "fdd03b8bbd279c1694563650e79d85a2373d9934",
      "downloadUrl": "https://huggingface.co/@PUBLISHER@/Tolmak3.8-27B-GGUF/resolve/fdd03b8bbd279c1694563650e79d85a2373d9934/Tolmak3.8-27B-UD-Q4_K_XL.gguf?download=true",
      "fileName": "Tolmak3.8-27B-UD-Q4_K_XL.gguf",
      "bytes": 17923394624,
      "sha256": "@MODEL@"
    },
    "displayName": "Tolmak3.8-27B UD-Q4_K_XL",
    "modelId": "tolmak3.8-27b",
    "expectedArchitecture": "tolmak35",
    "expectedParameterCount": 27320697856,
    "expectedQuantization": "Q4_K - Small",
    "sourceRepository": "https://huggingface.co/@PUBLISHER@/Tolmak3.8-27B-GGUF",
    "sourceRevision": "fdd03b8bbd279c1694563650e79d85a2373d9934",
    "license": "Apache-2.0",
    "provenance": "community-quantization-not-official-gguf"
  },
  "legacyReadOnlyCandidate": {
    "path": "/mnt/u/Scrollwise/data/llm/tolmak3.8-27b/Tolmak3.8-27B-UD-Q4_K_XL.gguf",
    "bytes": 17923394624,
    "sha256": "@LEGACY@",
    "provenance": "unknown-local-legacy-read-only"
  }
}
)";

// Digests and the publisher come from the production config itself, so the test pins only the rest
// of the text and passes whether or not those values are set.
TEST(EmbeddedManifest, ProductionTextIsPinnedByteForByte) {
  const ProvisioningConfig config = production_provisioning_config();
  const auto& m = config.manifest;
  const std::string url = m.model.source_repository;
  // The second literal is the repository URL with an empty publisher, so the size difference is
  // the publisher's length: for a three-character publisher the URL is three characters longer and
  // the substring has length 3, starting right after the host prefix.
  const std::string publisher = url.substr(std::string("https://huggingface.co/").size(),
                                           url.size() - std::string("https://huggingface.co//Tolmak3.8-27B-GGUF").size());
  std::string expected(kEmbeddedTemplate);
  // Indexes 0 and 1 match the template's order, binaries before the CUDA DLL archive, so the
  // config's runtime artifact vector must keep that order.
  expected = replace_all(expected, "@LLAMA@", m.runtime.artifacts[0].sha256);
  expected = replace_all(expected, "@CUDA@", m.runtime.artifacts[1].sha256);
  expected = replace_all(expected, "@MODEL@", m.model.artifact.sha256);
  expected = replace_all(expected, "@LEGACY@", m.legacy_read_only_candidate.sha256);
  expected = replace_all(expected, "@PUBLISHER@", publisher);
  EXPECT_EQ(embedded_manifest_text(config), expected);
}

// The release text must read back equal to the config it came from, and the listed form must pass
// validation and the identity check against that same config.
TEST(EmbeddedManifest, ReleaseTextPassesReadingValidationAndIdentity) {
  const ProvisioningConfig config = release_like_config();
  auto read = deserialize_online_assets_manifest(embedded_manifest_text(config));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, config.manifest);
  const FixedAssetManifest fixed = list_manifest_artifacts(*read);
  // Two runtime entries followed by the model artifact; the legacy candidate is not listed as an
  // artifact.
  ASSERT_EQ(fixed.artifacts.size(), 3u);
  EXPECT_EQ(fixed.artifacts[2].id, kModelArtifactId);
  EXPECT_TRUE(validate_assets_manifest(fixed).has_value());
  EXPECT_TRUE(check_manifest_identity(*read, config.manifest));
}

// A build configured without the release digests must stop setup before any download.
TEST(EmbeddedManifest, BuildWithoutReleaseDigestsFailsValidation) {
  ProvisioningConfig config = production_provisioning_config();
  // Runs only in builds whose production config has an empty model digest; otherwise the embedded
  // text carries real digests and the case does not apply.
  if (!config.manifest.model.artifact.sha256.empty()) GTEST_SKIP() << "release digests configured";
  auto read = deserialize_online_assets_manifest(embedded_manifest_text(config));
  ASSERT_TRUE(read.has_value());
  // Reading accepts an empty digest, so only validation stops it; BadDigest is the kind reported
  // because id, version, size, URL and file name are all set and pass the earlier rules.
  auto valid = validate_assets_manifest(list_manifest_artifacts(*read));
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().kind, ManifestCheckError::Kind::BadDigest);
}

// The first runtime entry of the release-like config, which passes validation unchanged and is the
// base every case mutates.
ArtifactManifest good_artifact() { return release_like_config().manifest.runtime.artifacts[0]; }

TEST(ValidateArtifact, EachRule) {
  using K = ManifestCheckError::Kind;
  struct Case {
    const char* name;
    std::function<void(ArtifactManifest&)> change;
    std::optional<K> expected;  // none = valid
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, std::nullopt},
      {"id of two spaces", [](auto& a) { a.id = "  "; }, K::MissingIdOrVersion},
      {"empty version", [](auto& a) { a.version = ""; }, K::MissingIdOrVersion},
      {"ideographic space version", [](auto& a) { a.version = "\u3000"; }, K::MissingIdOrVersion},
      {"zero bytes", [](auto& a) { a.bytes = 0; }, K::ZeroSize},
      {"plain http", [](auto& a) { a.download_url = "http://x/y"; }, K::NotHttps},
      {"upper-case scheme", [](auto& a) { a.download_url = "HTTPS://x/y"; }, K::NotHttps},
      {"bare https", [](auto& a) { a.download_url = "https://"; }, std::nullopt},
      {"two names", [](auto& a) { a.file_name = "a/b.zip"; }, K::UnsafeFileName},
      {"backslash between names", [](auto& a) { a.file_name = "a\\b.zip"; }, K::UnsafeFileName},
      {"leading separator", [](auto& a) { a.file_name = "/b.zip"; }, K::UnsafeFileName},
      {"leading backslash", [](auto& a) { a.file_name = "\\b.zip"; }, K::UnsafeFileName},
      {"drive letter", [](auto& a) { a.file_name = "C:b.zip"; }, K::UnsafeFileName},
      {"drive root", [](auto& a) { a.file_name = "C:\\b.zip"; }, K::UnsafeFileName},
      {"UNC", [](auto& a) { a.file_name = "\\\\server\\share"; }, K::UnsafeFileName},
      {"blank", [](auto& a) { a.file_name = " \t"; }, K::UnsafeFileName},
      {"dot then name", [](auto& a) { a.file_name = "./b.zip"; }, K::UnsafeFileName},
      {"trailing separator", [](auto& a) { a.file_name = "b.zip/"; }, std::nullopt},
      {"parent name", [](auto& a) { a.file_name = ".."; }, std::nullopt},
      {"upper-case digest", [](auto& a) { a.sha256 = std::string(64, 'A'); }, std::nullopt},
      {"63 digits", [](auto& a) { a.sha256 = std::string(63, 'a'); }, K::BadDigest},
      {"65 digits", [](auto& a) { a.sha256 = std::string(65, 'a'); }, K::BadDigest},
      {"letter beyond f", [](auto& a) { a.sha256 = std::string(63, 'a') + "g"; }, K::BadDigest},
      {"first rule wins", [](auto& a) { a.id = ""; a.bytes = 0; a.sha256 = ""; }, K::MissingIdOrVersion},
  };
  for (const auto& c : cases) {
    ArtifactManifest a = good_artifact();
    c.change(a);
    auto valid = validate_artifact_manifest(a);
    // A passing artifact maps to nullopt, so one comparison covers both valid and failing cases,
    // and the case name is printed on a mismatch.
    EXPECT_EQ(valid ? std::nullopt : std::optional<K>(valid.error().kind), c.expected) << c.name;
  }
}

// The schema check comes first and reports the version it saw. The default-constructed manifest
// must carry an accepted schema version, since it fails only for having no artifacts.
TEST(ValidateManifest, OrderOfRules) {
  using K = ManifestCheckError::Kind;
  FixedAssetManifest m = list_manifest_artifacts(release_like_config().manifest);
  m.schema_version = 2;
  EXPECT_EQ(validate_assets_manifest(m).error().kind, K::UnsupportedSchema);
  EXPECT_EQ(validate_assets_manifest(m).error().schema_version, 2u);

  FixedAssetManifest empty;
  EXPECT_EQ(validate_assets_manifest(empty).error().kind, K::NoArtifacts);

  FixedAssetManifest twice = list_manifest_artifacts(release_like_config().manifest);
  // The second entry takes the first entry's id, and the error names the repeated id.
  twice.artifacts[1].id = "llama-binaries";
  EXPECT_EQ(validate_assets_manifest(twice).error().kind, K::DuplicateId);
  EXPECT_EQ(validate_assets_manifest(twice).error().artifact_id, "llama-binaries");
  twice.artifacts[1].bytes = 0;  // its own field error comes first
  EXPECT_EQ(validate_assets_manifest(twice).error().kind, K::ZeroSize);
}

// The texts the download carries as its manifest error.
TEST(ValidateManifest, Texts) {
  using K = ManifestCheckError::Kind;
  // The aggregate initializers fill kind, then schema version, then artifact id, and only
  // UnsupportedSchema and DuplicateId put their field into the text.
  const std::pair<ManifestCheckError, std::string> cases[] = {
      {{K::UnsupportedSchema, 2}, "unsupported schema version 2"},
      {{K::NoArtifacts}, "manifest must include at least one artifact"},
      {{K::DuplicateId, 0, "llama-binaries"}, "duplicate artifact id llama-binaries"},
      {{K::MissingIdOrVersion}, "artifact id and version are required"},
      {{K::ZeroSize}, "artifact size must be non-zero"},
      {{K::NotHttps}, "artifact URL must use HTTPS"},
      {{K::UnsafeFileName}, "artifact filename must be a single relative filename"},
      {{K::BadDigest}, "artifact SHA-256 must contain 64 hexadecimal characters"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(describe(error), text);
}

// The release-like config serialized by the same function the product uses, so the reading cases
// start from text that is known to read.
std::string release_text() { return embedded_manifest_text(release_like_config()); }

// Trailing whitespace is allowed but any other trailing text fails. Unknown keys are skipped
// whatever their value, repeated keys and missing records are errors, records may also be
// positional arrays of exactly the right length, integers are range-checked against u32 and u64,
// fractions are refused, and enum names are case-sensitive.
TEST(ReadManifest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" = reads
  };
  const std::string good = release_text();
  // The seven ArtifactManifest fields in positional order: id, type, version, URL, file name,
  // bytes, digest.
  const std::string artifact_array =
      R"(["llama-binaries","runtime","b10448","https://x","a.zip",5,")" + std::string(64, 'a') + R"("])";
  // Splices a new value for the runtime "artifacts" key. `from` finds the key and `to` finds the
  // array's closing bracket, the one followed by the end of the runtime object and the "model"
  // key, and `to + 1` keeps everything after that bracket.
  auto with_runtime_artifacts = [&](const std::string& list) {
    std::string t = good;
    const auto from = t.find("\"artifacts\": [");
    const auto to = t.find("]\n  },\n  \"model\"");
    return t.substr(0, from) + "\"artifacts\": " + list + t.substr(to + 1);
  };
  const Case cases[] = {
      {"trailing white space", good + " \n\t", ""},
      {"trailing garbage", good + "x", "not valid JSON"},
      {"unknown key skipped", replace_all(good, "\"schemaVersion\": 1,", "\"schemaVersion\": 1, \"extra\": [1,{}],"), ""},
      {"repeated key", replace_all(good, "\"license\": \"MIT\",", "\"license\": \"MIT\", \"license\": \"MIT\","),
       "duplicate field `license`"},
      {"missing legacy candidate", good.substr(0, good.find(",\n  \"legacyReadOnlyCandidate\"")) + "\n}",
       "missing field `legacyReadOnlyCandidate`"},
      {"record of wrong type", replace_all(good, "\"schemaVersion\": 1,\n  \"product\": \"朔禾本地模型中台\",\n  \"runtime\": {",
                                           "\"schemaVersion\": 1,\n  \"product\": \"朔禾本地模型中台\",\n  \"runtime\": 7, \"x\": {"),
       "invalid type: integer `7`, expected struct RuntimeManifest"},
      {"whole text not a record", "\"text\"", "invalid type: string \"text\", expected struct OnlineAssetsManifest"},
      {"short array", "[1, \"p\"]", "invalid length 2, expected struct OnlineAssetsManifest with 5 elements"},
      {"artifact as array", with_runtime_artifacts("[" + artifact_array + "]"), ""},
      {"short artifact array", with_runtime_artifacts(R"([["llama-binaries"]])"),
       "invalid length 1, expected struct ArtifactManifest with 7 elements"},
      {"long artifact array", with_runtime_artifacts("[" + artifact_array.substr(0, artifact_array.size() - 1) + ",1]]"),
       "invalid length 8, expected fewer elements in array"},
      {"artifacts not an array", with_runtime_artifacts("{}"), "invalid type: map, expected a sequence"},
      {"unknown artifact type", replace_all(good, "\"artifactType\": \"model\"", "\"artifactType\": \"Model\""),
       "unknown variant `Model`, expected `runtime` or `model`"},
      {"schema beyond 32 bits", replace_all(good, "\"schemaVersion\": 1,", "\"schemaVersion\": 4294967296,"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative size", replace_all(good, "\"bytes\": 250791166", "\"bytes\": -1"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional size", replace_all(good, "\"bytes\": 250791166", "\"bytes\": 1.5"),
       "invalid type: floating point `1.5`, expected u64"},
  };
  // An empty expected error means the text must read; otherwise the reader's message must match
  // exactly.
  for (const auto& c : cases) {
    auto read = deserialize_online_assets_manifest(c.text);
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.name;
  }
}

// Nearly every field takes part, including the order and count of runtime entries, each entry's
// type, size, URL and digest, the model's revision, parameter count, quantization and provenance,
// and the legacy path and digest. The display name and the model artifact's id are the two fields
// shown not to matter.
TEST(ManifestIdentity, ComparedFields) {
  const OnlineAssetsManifest built_in = release_like_config().manifest;
  struct Case {
    const char* name;
    std::function<void(OnlineAssetsManifest&)> change;
    bool matches;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"schema 2", [](auto& m) { m.schema_version = 2; }, false},
      {"product", [](auto& m) { m.product = "x"; }, false},
      {"commit", [](auto& m) { m.runtime.llama_cpp_commit = "ad1de39e1"; }, false},
      {"runtime licence", [](auto& m) { m.runtime.license = "mit"; }, false},
      {"runtime entries swapped", [](auto& m) { std::swap(m.runtime.artifacts[0], m.runtime.artifacts[1]); }, false},
      {"third runtime entry", [](auto& m) { m.runtime.artifacts.push_back(m.runtime.artifacts[0]); }, false},
      {"runtime typed as model", [](auto& m) { m.runtime.artifacts[1].artifact_type = ArtifactType::Model; }, false},
      {"archive size", [](auto& m) { m.runtime.artifacts[0].bytes += 1; }, false},
      {"archive digest in upper case", [](auto& m) { m.runtime.artifacts[1].sha256 = std::string(64, '2') ; m.runtime.artifacts[1].sha256[0] = 'A'; }, false},
      {"model typed as runtime", [](auto& m) { m.model.artifact.artifact_type = ArtifactType::Runtime; }, false},
      {"model URL on main", [](auto& m) {
         m.model.artifact.download_url = replace_all(m.model.artifact.download_url, "/resolve/fdd03b8bbd279c1694563650e79d85a2373d9934/", "/resolve/main/");
       }, false},
      {"model digest in upper case", [](auto& m) { m.model.artifact.sha256 = std::string(64, '3'); m.model.artifact.sha256[5] = 'F'; }, false},
      {"source revision", [](auto& m) { m.model.source_revision = "main"; }, false},
      {"parameter count", [](auto& m) { m.model.expected_parameter_count -= 1; }, false},
      {"quantization", [](auto& m) { m.model.expected_quantization = "Q4_K - Medium"; }, false},
      {"provenance", [](auto& m) { m.model.provenance = ""; }, false},
      {"legacy path", [](auto& m) { m.legacy_read_only_candidate.path += " "; }, false},
      {"legacy digest", [](auto& m) { m.legacy_read_only_candidate.sha256 = std::string(64, '3'); }, false},
      {"display name is not compared", [](auto& m) { m.model.display_name = "other"; }, true},
      {"model artifact id is not compared", [](auto& m) { m.model.artifact.id = "other"; }, true},
  };
  for (const auto& c : cases) {
    OnlineAssetsManifest m = built_in;
    c.change(m);
    EXPECT_EQ(check_manifest_identity(m, built_in), c.matches) << c.name;
  }
  // The descriptor lookups match an entry by its content, not by its position: the second runtime
  // entry is recognised as the CUDA DLL archive and not as the binaries.
  ArtifactManifest swapped = built_in.runtime.artifacts[1];
  EXPECT_TRUE(cuda_runtime_dlls_descriptor(swapped, built_in));
  EXPECT_FALSE(llama_binaries_descriptor(swapped, built_in));
}

}  // namespace
}  // namespace tolmak::provisioning
