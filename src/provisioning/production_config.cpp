// The shipped values. The five values that only the release knows (four
// published digests and the model publisher) and the released server's
// digest arrive as compile definitions from the build's cache variables;
// a build without them carries empty digests, which fail validation.
#include "provisioning/product_paths.hpp"
#include "provisioning/provisioning_config.hpp"

#ifndef TOLMAK_LLAMA_BINARIES_SHA256
// Each fallback below applies only when the build defines no such macro; a definition passed by
// the build wins because of the #ifndef guard.
#define TOLMAK_LLAMA_BINARIES_SHA256 ""
#endif
#ifndef TOLMAK_CUDA_RUNTIME_DLLS_SHA256
#define TOLMAK_CUDA_RUNTIME_DLLS_SHA256 ""
#endif
#ifndef TOLMAK_MODEL_SHA256
#define TOLMAK_MODEL_SHA256 ""
#endif
#ifndef TOLMAK_LEGACY_MODEL_SHA256
#define TOLMAK_LEGACY_MODEL_SHA256 ""
#endif
#ifndef TOLMAK_MODEL_PUBLISHER
// The publisher becomes a path segment of model_repository below, so it shapes both the model
// download URL and source_repository.
#define TOLMAK_MODEL_PUBLISHER ""
#endif
#ifndef TOLMAK_LLAMA_SERVER_SHA256
#define TOLMAK_LLAMA_SERVER_SHA256 ""
#endif

namespace tolmak::provisioning {

// Builds the whole configuration from literals and build macros; nothing is read from disk here,
// and the result is returned by value.
ProvisioningConfig production_provisioning_config() {
  // The prefix ends in '/', so each runtime artifact's URL is this prefix followed by its file
  // name.
  const std::string release = "https://github.com/ggml-org/llama.cpp/releases/download/b10448/";
  // One revision pins both the model's download URL (resolve/{revision}/{file}) and
  // source_revision, so both name the same snapshot.
  const std::string revision = "fdd03b8bbd279c1694563650e79d85a2373d9934";
  const std::string model_repository =
      std::string("https://huggingface.co/") + TOLMAK_MODEL_PUBLISHER + "/Tolmak3.8-27B-GGUF";

  ProvisioningConfig c;
  OnlineAssetsManifest& m = c.manifest;
  m.schema_version = 1;
  m.product = "朔禾本地模型中台";
  m.runtime.version = "b10448";
  m.runtime.llama_cpp_commit = "ad1de39e0";
  m.runtime.backend = "cuda-12.4";
  m.runtime.source_repository = "https://github.com/ggml-org/llama.cpp";
  m.runtime.license = "MIT";
  // The byte counts and digests here are what install_runtime checks each downloaded archive
  // against; it pairs archives with these entries by position, so their order matters.
  m.runtime.artifacts = {
      {std::string(kLlamaBinariesId), ArtifactType::Runtime, "b10448",
       release + "llama-b10448-bin-win-cuda-12.4-x64.zip", "llama-b10448-bin-win-cuda-12.4-x64.zip", 250791166,
       TOLMAK_LLAMA_BINARIES_SHA256},
      {std::string(kCudaRuntimeDllsId), ArtifactType::Runtime, "b10448",
       release + "cudart-llama-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip", 391443627,
       TOLMAK_CUDA_RUNTIME_DLLS_SHA256},
  };
  // The URL is model_repository + "/resolve/" + revision + "/" + file name, with a download=true
  // query.
  m.model.artifact = {std::string(kModelArtifactId), ArtifactType::Model, revision,
                      model_repository + "/resolve/" + revision + "/" + std::string(kModelFileName) + "?download=true",
                      std::string(kModelFileName), 17923394624ULL, TOLMAK_MODEL_SHA256};
  m.model.display_name = "Tolmak3.8-27B UD-Q4_K_XL";
  m.model.model_id = "tolmak3.8-27b";
  m.model.expected_architecture = "tolmak35";
  m.model.expected_parameter_count = 27320697856ULL;
  m.model.expected_quantization = "Q4_K - Small";
  m.model.source_repository = model_repository;
  m.model.source_revision = revision;
  m.model.license = "Apache-2.0";
  m.model.provenance = "community-quantization-not-official-gguf";
  // The legacy candidate is expected to have the same byte count as the model artifact but is
  // checked against its own digest.
  m.legacy_read_only_candidate.bytes = 17923394624ULL;
  m.legacy_read_only_candidate.sha256 = TOLMAK_LEGACY_MODEL_SHA256;
  m.legacy_read_only_candidate.provenance = "unknown-local-legacy-read-only";
  // Also sets the candidate's path to legacy_root/kModelDirectoryName/kModelFileName.
  set_legacy_root(c, "/mnt/u/Scrollwise/data/llm");

  c.llama_server_sha256 = TOLMAK_LLAMA_SERVER_SHA256;
  c.app_data_base = platform::local_app_data_base;
  // Maps "no matching disk" to nullopt, so callers can tell an unknown amount apart from zero free
  // bytes.
  c.free_space = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
    const DiskSpace space = available_disk_space(path);
    if (!space.found) return std::nullopt;
    return space.available_bytes;
  };
  return c;
}

}  // namespace tolmak::provisioning
