// The model file's proofs and its installation: the full check of a
// candidate (regular file, exact size, SHA-256, GGUF identity), the check of
// the installed model that trusts a matching verification record instead of
// re-hashing, and the move of a verified download into the model folder with
// its verification and origin records. Errors are English texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provisioning/gguf.hpp"
#include "provisioning/product_paths.hpp"
#include "provisioning/provisioning_config.hpp"
#include "provisioning/setup_state.hpp"

namespace tolmak::provisioning {

struct ModelExpectation {
  std::string sha256;
  std::string architecture;
  std::string quantization;
  std::uint64_t bytes = 0;
  std::uint64_t parameter_count = 0;
};

// model-verification.v1.json: the installed file was fully verified at this size and write time.
struct ModelVerificationRecord {
  std::uint32_t schema_version = 1;
  std::uint64_t bytes = 0;
  std::string sha256;
  UnixNanos modified_unix_nanos = 0;
};

// model-origin.v1.json: where the installed file came from (written once, never read).
struct ModelOriginRecord {
  std::uint64_t bytes = 0;
  std::string display_name;
  std::string license;
  std::string model_id;
  std::string provenance;
  std::uint32_t schema_version = 1;
  std::string sha256;
  std::string source_repository;
  std::string source_revision;
};

inline constexpr std::string_view kModelVerificationRecordName = "model-verification.v1.json";
inline constexpr std::string_view kModelOriginRecordName = "model-origin.v1.json";

// The managed and downloaded model's expectation; the legacy candidate's.
ModelExpectation managed_model_expectation(const OnlineAssetsManifest& manifest);
ModelExpectation legacy_model_expectation(const OnlineAssetsManifest& manifest);

// Pretty JSON, keys in declared order, no final line end.
std::string serialize_model_verification_record(const ModelVerificationRecord& record);
std::expected<ModelVerificationRecord, std::string> deserialize_model_verification_record(std::string_view text);

// Pretty JSON, keys sorted, no final line end.
ModelOriginRecord model_origin_record(const OnlineAssetsManifest& manifest);
std::string serialize_model_origin_record(const ModelOriginRecord& record);

// Whole check; hashing progress goes to `state` after every 4 MiB.
std::expected<GgufSummary, std::string> verify_model_candidate(const std::filesystem::path& path,
                                                               const ModelExpectation& expected,
                                                               SetupRuntimeState& state);

// The managed model: a matching record spares the hash; else a whole check
// and a fresh record.
std::expected<GgufSummary, std::string> verify_installed_model(const ProductPaths& paths,
                                                               const ModelExpectation& expected,
                                                               SetupRuntimeState& state);

std::expected<void, std::string> write_model_verification_record(const std::filesystem::path& record_path,
                                                                 const std::filesystem::path& model_path,
                                                                 const ModelExpectation& expected);

// Moves a checked download from the model download folder to model_file with
// both records; an already present model_file is checked and kept instead.
std::expected<void, std::string> install_downloaded_model(const ProductPaths& paths,
                                                          const std::filesystem::path& downloaded,
                                                          const ModelExpectation& expected,
                                                          std::string_view origin_bytes, SetupRuntimeState& state);

// True when every component of `base` begins `path` (never a text prefix).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace tolmak::provisioning
