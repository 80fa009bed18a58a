// The embedded asset manifest: what first-run setup may fetch (two runtime
// archives and one model file, each with size, SHA-256, file name and HTTPS
// address), the identity the model must show, and a legacy read-only model.
// Plain records; the text is rendered from ProvisioningConfig (one source for
// the text and the built-in identity) and read back by setup at each run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tolmak::provisioning {

enum class ArtifactType { Runtime, Model };

struct ArtifactManifest {
  std::string id;
  ArtifactType artifact_type = ArtifactType::Runtime;
  std::string version;
  std::string download_url;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::string sha256;

  bool operator==(const ArtifactManifest&) const = default;
};

struct RuntimeManifest {
  std::string version;
  std::string llama_cpp_commit;
  std::string backend;
  std::string source_repository;
  std::string license;
  std::vector<ArtifactManifest> artifacts;

  bool operator==(const RuntimeManifest&) const = default;
};

struct ModelManifest {
  ArtifactManifest artifact;
  std::string display_name;
  std::string model_id;
  std::string expected_architecture;
  std::uint64_t expected_parameter_count = 0;
  std::string expected_quantization;
  std::string source_repository;
  std::string source_revision;
  std::string license;
  std::string provenance;

  bool operator==(const ModelManifest&) const = default;
};

struct LegacyCandidate {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string provenance;

  bool operator==(const LegacyCandidate&) const = default;
};

struct OnlineAssetsManifest {
  std::uint32_t schema_version = 1;
  std::string product;
  RuntimeManifest runtime;
  ModelManifest model;
  LegacyCandidate legacy_read_only_candidate;

  bool operator==(const OnlineAssetsManifest&) const = default;
};

// The artifacts as validation and the download see them: the runtime's in
// manifest order, then the model's.
struct FixedAssetManifest {
  std::uint32_t schema_version = 1;
  std::vector<ArtifactManifest> artifacts;
};

std::string_view artifact_type_name(ArtifactType type);

// The manifest's JSON form: keys in declared order, two-space indentation,
// a final line feed.
std::string render_manifest_text(const OnlineAssetsManifest& manifest);

// Reads exactly one JSON value (white space may follow) into the records;
// the error is an English description of the first fault.
std::expected<OnlineAssetsManifest, std::string> deserialize_online_assets_manifest(std::string_view text);

FixedAssetManifest list_manifest_artifacts(const OnlineAssetsManifest& manifest);

// Why an artifact list fails its checks. Callers act on the kind; the other
// fields are for the English text (describe) and tests.
struct ManifestCheckError {
  enum class Kind {
    UnsupportedSchema,   // schema_version
    NoArtifacts,
    DuplicateId,         // artifact_id
    MissingIdOrVersion,
    ZeroSize,
    NotHttps,
    UnsafeFileName,
    BadDigest,
  };
  Kind kind = Kind::NoArtifacts;
  std::uint32_t schema_version = 0;
  std::string artifact_id;
};

// The check's English text ("artifact URL must use HTTPS", ...), which the
// download carries as its manifest error.
std::string describe(const ManifestCheckError& error);

std::expected<void, ManifestCheckError> validate_assets_manifest(const FixedAssetManifest& manifest);
std::expected<void, ManifestCheckError> validate_artifact_manifest(const ArtifactManifest& artifact);

// True when `manifest` equals the built-in identity `built_in` on every
// compared field (strings byte for byte, digests case-sensitive).
bool check_manifest_identity(const OnlineAssetsManifest& manifest, const OnlineAssetsManifest& built_in);

// The runtime archive descriptors: version, URL, file name, size and digest.
bool llama_binaries_descriptor(const ArtifactManifest& artifact, const OnlineAssetsManifest& built_in);
bool cuda_runtime_dlls_descriptor(const ArtifactManifest& artifact, const OnlineAssetsManifest& built_in);

inline constexpr std::string_view kLlamaBinariesId = "llama-binaries";
inline constexpr std::string_view kCudaRuntimeDllsId = "cuda-runtime-dlls";
inline constexpr std::string_view kModelArtifactId = "tolmak3.8-27b-ud-q4-k-xl";

}  // namespace tolmak::provisioning
