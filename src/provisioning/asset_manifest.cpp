/*
 * Converts the online assets manifest between its records and JSON text and checks it two ways.
 * Rendering writes every field in a fixed key order, and reading fills the same records through
 * one field table per record type. validate_assets_manifest runs the per-artifact format rules
 * over the flattened list from list_manifest_artifacts, while check_manifest_identity compares a
 * read manifest field by field with the built-in one, using the descriptor helpers for the two
 * runtime archives.
 */
#include "provisioning/asset_manifest.hpp"

#include <set>

#include "common/json_record.hpp"
#include "common/text.hpp"

namespace tolmak::provisioning {
namespace {

using Error = std::unexpected<std::string>;

// Shared by render_manifest_text for every runtime artifact and for the model's artifact; the keys
// match the field table in read_artifact.
json::Ordered artifact_json(const ArtifactManifest& a) {
  json::Ordered o = json::Ordered::object();
  o["id"] = a.id;
  o["artifactType"] = artifact_type_name(a.artifact_type);
  o["version"] = a.version;
  o["downloadUrl"] = a.download_url;
  o["fileName"] = a.file_name;
  o["bytes"] = a.bytes;
  o["sha256"] = a.sha256;
  return o;
}

// Reading: one field table per record; unknown keys are skipped and every
// repeated key is refused.

// In the order of ArtifactType's enumerators.
constexpr std::string_view kArtifactTypeNames[] = {"runtime", "model"};

std::expected<ArtifactType, std::string> read_artifact_type(const json::Value& v) {
  // Names are matched against kArtifactTypeNames, whose position gives the enumerator.
  return json::read_enumerator<ArtifactType>(v, {kArtifactTypeNames, "enum ArtifactType", false});
}

std::expected<ArtifactManifest, std::string> read_artifact(const json::Value& v) {
  using A = ArtifactManifest;
  // Each table is a function-local static, built on the first call and reused; each key maps to a
  // member with the reader that converts its value.
  static const json::Field<A> fields[] = {
      json::field("id", &A::id, json::read_text),
      json::field("artifactType", &A::artifact_type, read_artifact_type),
      json::field("version", &A::version, json::read_text),
      json::field("downloadUrl", &A::download_url, json::read_text),
      json::field("fileName", &A::file_name, json::read_text),
      json::field("bytes", &A::bytes, json::read_u64),
      json::field("sha256", &A::sha256, json::read_text),
  };
  return json::read_record<A>(v, {.name = "ArtifactManifest"}, fields);
}

std::expected<RuntimeManifest, std::string> read_runtime(const json::Value& v) {
  using R = RuntimeManifest;
  static const json::Field<R> fields[] = {
      json::field("version", &R::version, json::read_text),
      json::field("llamaCppCommit", &R::llama_cpp_commit, json::read_text),
      json::field("backend", &R::backend, json::read_text),
      json::field("sourceRepository", &R::source_repository, json::read_text),
      json::field("license", &R::license, json::read_text),
      json::field("artifacts", &R::artifacts,
                  [](const json::Value& list) { return json::read_sequence<ArtifactManifest>(list, read_artifact); }),
  };
  return json::read_record<R>(v, {.name = "RuntimeManifest"}, fields);
}

std::expected<ModelManifest, std::string> read_model(const json::Value& v) {
  using M = ModelManifest;
  static const json::Field<M> fields[] = {
      json::field("artifact", &M::artifact, read_artifact),
      json::field("displayName", &M::display_name, json::read_text),
      json::field("modelId", &M::model_id, json::read_text),
      json::field("expectedArchitecture", &M::expected_architecture, json::read_text),
      json::field("expectedParameterCount", &M::expected_parameter_count, json::read_u64),
      json::field("expectedQuantization", &M::expected_quantization, json::read_text),
      json::field("sourceRepository", &M::source_repository, json::read_text),
      json::field("sourceRevision", &M::source_revision, json::read_text),
      json::field("license", &M::license, json::read_text),
      json::field("provenance", &M::provenance, json::read_text),
  };
  return json::read_record<M>(v, {.name = "ModelManifest"}, fields);
}

std::expected<LegacyCandidate, std::string> read_legacy(const json::Value& v) {
  using L = LegacyCandidate;
  static const json::Field<L> fields[] = {
      json::field("path", &L::path, json::read_text),
      json::field("bytes", &L::bytes, json::read_u64),
      json::field("sha256", &L::sha256, json::read_text),
      json::field("provenance", &L::provenance, json::read_text),
  };
  return json::read_record<L>(v, {.name = "LegacyCandidate"}, fields);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A single relative file name, read as a Windows path: both separators split,
// a drive prefix counts as a component, a leading "." counts, later "." and
// empty components do not. Anything that starts with a separator has a root
// (or is a UNC or device path) and is refused.
bool is_single_relative_name(std::string_view name) {
  // Blank names, including all-white-space ones, are refused before any splitting.
  if (text::is_blank(name)) return false;
  if (is_separator(name.front())) return false;
  std::size_t components = 0;
  std::string_view rest = name;
  // A drive prefix is one ASCII letter then ':'; it counts as the first component, so
  // "C:model.gguf" ends with two components and is refused, and "C:\x" is refused at once as
  // rooted.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) {
    components = 1;
    rest.remove_prefix(2);
    if (!rest.empty() && is_separator(rest.front())) return false;
  }
  bool first = true;
  while (!rest.empty()) {
    std::size_t cut = 0;
    while (cut < rest.size() && !is_separator(rest[cut])) ++cut;
    const std::string_view part = rest.substr(0, cut);
    // Skip the separator after the part when there is one; at the end of the text the whole rest
    // is consumed, which ends the loop.
    rest.remove_prefix(cut < rest.size() ? cut + 1 : cut);
    if (part.empty()) continue;
    // Only a "." that is the very first part of a name without a drive is counted: "./model.gguf"
    // has two components and fails, while "dir/." keeps one.
    if (part == "." && !(first && !drive)) {
      first = false;
      continue;
    }
    first = false;
    ++components;
  }
  // Exactly one counted component passes, e.g. "model.gguf"; "dir/model.gguf" has two and fails.
  return components == 1;
}

bool is_hex_digest(std::string_view s) {
  // Exactly 64 characters, with hex letters in either case accepted; check_manifest_identity later
  // compares digests case-sensitively.
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool same_descriptor(const ArtifactManifest& a, const ArtifactManifest& d) {
  // Id and artifact type are not compared; check_manifest_identity checks those separately before
  // calling the descriptor helpers.
  return a.version == d.version && a.download_url == d.download_url && a.file_name == d.file_name &&
         a.bytes == d.bytes && a.sha256 == d.sha256;
}

// The built-in runtime artifact with this id (an empty record when absent,
// which no valid artifact equals).
const ArtifactManifest& built_in_artifact(const OnlineAssetsManifest& built_in, std::string_view id) {
  // A function-local static, so the returned reference stays valid after the call.
  static const ArtifactManifest none;
  for (const auto& a : built_in.runtime.artifacts) {
    if (a.id == id) return a;
  }
  return none;
}

}  // namespace

std::string_view artifact_type_name(ArtifactType type) {
  // Every value other than Model gives "runtime".
  return type == ArtifactType::Model ? "model" : "runtime";
}

std::string render_manifest_text(const OnlineAssetsManifest& m) {
  json::Ordered runtime = json::Ordered::object();
  runtime["version"] = m.runtime.version;
  runtime["llamaCppCommit"] = m.runtime.llama_cpp_commit;
  runtime["backend"] = m.runtime.backend;
  runtime["sourceRepository"] = m.runtime.source_repository;
  runtime["license"] = m.runtime.license;
  runtime["artifacts"] = json::Ordered::array();
  // Artifacts keep their list order in the output.
  for (const auto& a : m.runtime.artifacts) runtime["artifacts"].push_back(artifact_json(a));

  json::Ordered model = json::Ordered::object();
  model["artifact"] = artifact_json(m.model.artifact);
  model["displayName"] = m.model.display_name;
  model["modelId"] = m.model.model_id;
  model["expectedArchitecture"] = m.model.expected_architecture;
  model["expectedParameterCount"] = m.model.expected_parameter_count;
  model["expectedQuantization"] = m.model.expected_quantization;
  model["sourceRepository"] = m.model.source_repository;
  model["sourceRevision"] = m.model.source_revision;
  model["license"] = m.model.license;
  model["provenance"] = m.model.provenance;

  json::Ordered legacy = json::Ordered::object();
  legacy["path"] = m.legacy_read_only_candidate.path;
  legacy["bytes"] = m.legacy_read_only_candidate.bytes;
  legacy["sha256"] = m.legacy_read_only_candidate.sha256;
  legacy["provenance"] = m.legacy_read_only_candidate.provenance;

  json::Ordered root = json::Ordered::object();
  // Top-level keys go out in the same order as the field table in
  // deserialize_online_assets_manifest.
  root["schemaVersion"] = m.schema_version;
  root["product"] = m.product;
  root["runtime"] = std::move(runtime);
  root["model"] = std::move(model);
  root["legacyReadOnlyCandidate"] = std::move(legacy);
  return json::dump_pretty(root) + "\n";
}

std::expected<OnlineAssetsManifest, std::string> deserialize_online_assets_manifest(std::string_view text) {
  using O = OnlineAssetsManifest;
  static const json::Field<O> fields[] = {
      json::field("schemaVersion", &O::schema_version, json::read_u32),
      json::field("product", &O::product, json::read_text),
      json::field("runtime", &O::runtime, read_runtime),
      json::field("model", &O::model, read_model),
      json::field("legacyReadOnlyCandidate", &O::legacy_read_only_candidate, read_legacy),
  };
  // The whole text is parsed here with refuse_every_duplicate as its duplicate-key rule; the
  // nested records are read through read_runtime, read_model and read_legacy.
  return json::read_record_text<O>(text, json::refuse_every_duplicate, {.name = "OnlineAssetsManifest"}, fields);
}

FixedAssetManifest list_manifest_artifacts(const OnlineAssetsManifest& manifest) {
  FixedAssetManifest fixed;
  fixed.schema_version = manifest.schema_version;
  // Runtime artifacts are copied in order and the model's artifact is appended last, so ids are
  // later checked for uniqueness across runtime and model together.
  fixed.artifacts = manifest.runtime.artifacts;
  fixed.artifacts.push_back(manifest.model.artifact);
  return fixed;
}

std::string describe(const ManifestCheckError& e) {
  using Kind = ManifestCheckError::Kind;
  switch (e.kind) {
    // For example schema_version 2 gives "unsupported schema version 2"; only this kind and
    // DuplicateId add a value to the text.
    case Kind::UnsupportedSchema: return "unsupported schema version " + std::to_string(e.schema_version);
    case Kind::NoArtifacts: return "manifest must include at least one artifact";
    case Kind::DuplicateId: return "duplicate artifact id " + e.artifact_id;
    case Kind::MissingIdOrVersion: return "artifact id and version are required";
    case Kind::ZeroSize: return "artifact size must be non-zero";
    case Kind::NotHttps: return "artifact URL must use HTTPS";
    case Kind::UnsafeFileName: return "artifact filename must be a single relative filename";
    case Kind::BadDigest: return "artifact SHA-256 must contain 64 hexadecimal characters";
  }
  // Reached only for a Kind value outside the enumerators.
  return {};
}

std::expected<void, ManifestCheckError> validate_assets_manifest(const FixedAssetManifest& manifest) {
  using Kind = ManifestCheckError::Kind;
  // Only schema version 1 is accepted; this runs before the list is looked at, so an empty list
  // with version 2 reports the schema.
  if (manifest.schema_version != 1) {
    return std::unexpected(ManifestCheckError{Kind::UnsupportedSchema, manifest.schema_version, {}});
  }
  if (manifest.artifacts.empty()) return std::unexpected(ManifestCheckError{Kind::NoArtifacts});
  std::set<std::string> seen;
  for (const auto& artifact : manifest.artifacts) {
    // Each artifact's own rules run before its id is recorded, so with two artifacts sharing an id
    // where the second also has zero bytes, the error is ZeroSize, not DuplicateId.
    if (auto valid = validate_artifact_manifest(artifact); !valid) return valid;
    if (!seen.insert(artifact.id).second) return std::unexpected(ManifestCheckError{Kind::DuplicateId, 0, artifact.id});
  }
  return {};
}

std::expected<void, ManifestCheckError> validate_artifact_manifest(const ArtifactManifest& a) {
  using Kind = ManifestCheckError::Kind;
  auto fail = [](Kind kind) { return std::unexpected(ManifestCheckError{kind}); };
  // Rules run in a fixed order and the first failure wins: an artifact with a blank id and an http
  // URL reports MissingIdOrVersion.
  if (text::is_blank(a.id) || text::is_blank(a.version)) return fail(Kind::MissingIdOrVersion);
  if (a.bytes == 0) return fail(Kind::ZeroSize);
  if (!a.download_url.starts_with("https://")) return fail(Kind::NotHttps);
  if (!is_single_relative_name(a.file_name)) return fail(Kind::UnsafeFileName);
  if (!is_hex_digest(a.sha256)) return fail(Kind::BadDigest);
  return {};
}

bool llama_binaries_descriptor(const ArtifactManifest& artifact, const OnlineAssetsManifest& built_in) {
  return same_descriptor(artifact, built_in_artifact(built_in, kLlamaBinariesId));
}

bool cuda_runtime_dlls_descriptor(const ArtifactManifest& artifact, const OnlineAssetsManifest& built_in) {
  return same_descriptor(artifact, built_in_artifact(built_in, kCudaRuntimeDllsId));
}

bool check_manifest_identity(const OnlineAssetsManifest& m, const OnlineAssetsManifest& b) {
  // Only the read manifest's schema version is tested; the built-in one's is not compared.
  if (m.schema_version != 1 || m.product != b.product) return false;
  const auto& r = m.runtime;
  if (r.version != b.runtime.version || r.llama_cpp_commit != b.runtime.llama_cpp_commit ||
      r.backend != b.runtime.backend || r.source_repository != b.runtime.source_repository ||
      r.license != b.runtime.license) {
    return false;
  }
  // Exactly two runtime artifacts are accepted, llama-binaries first and cuda-runtime-dlls second,
  // both of type Runtime; any other count or order fails.
  if (r.artifacts.size() != 2 || r.artifacts[0].id != kLlamaBinariesId || r.artifacts[1].id != kCudaRuntimeDllsId ||
      r.artifacts[0].artifact_type != ArtifactType::Runtime || r.artifacts[1].artifact_type != ArtifactType::Runtime) {
    return false;
  }
  if (!llama_binaries_descriptor(r.artifacts[0], b) || !cuda_runtime_dlls_descriptor(r.artifacts[1], b)) return false;
  const auto& a = m.model.artifact;
  const auto& ba = b.model.artifact;
  // The model artifact must match the built-in one on type, version, URL, file name, size and
  // digest, and its URL must not contain "/resolve/main/"; its id is not among the compared
  // fields.
  if (a.artifact_type != ArtifactType::Model || a.version != ba.version || a.download_url != ba.download_url ||
      a.download_url.find("/resolve/main/") != std::string::npos || a.file_name != ba.file_name ||
      a.bytes != ba.bytes || a.sha256 != ba.sha256) {
    return false;
  }
  const auto& mm = m.model;
  const auto& bm = b.model;
  // The display name is the one model field left out of this comparison.
  if (mm.source_revision != bm.source_revision || mm.source_repository != bm.source_repository ||
      mm.model_id != bm.model_id || mm.expected_architecture != bm.expected_architecture ||
      mm.expected_parameter_count != bm.expected_parameter_count ||
      mm.expected_quantization != bm.expected_quantization || mm.license != bm.license ||
      mm.provenance != bm.provenance) {
    return false;
  }
  const auto& l = m.legacy_read_only_candidate;
  const auto& bl = b.legacy_read_only_candidate;
  // All four legacy candidate fields must match exactly.
  return l.path == bl.path && l.bytes == bl.bytes && l.sha256 == bl.sha256 && l.provenance == bl.provenance;
}

}  // namespace tolmak::provisioning
