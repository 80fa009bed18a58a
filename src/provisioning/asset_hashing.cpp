/*
 * Validates user-named asset paths and hashes GGUF files. calculate_local_gguf_sha256 runs
 * check_gguf_model_path, which runs resolve_asset_path, and only a path that passes every check is
 * hashed and reported by its canonical form. Each failure becomes an AssetError whose kind tells
 * the caller which step refused.
 */
#include "provisioning/asset_hashing.hpp"

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {

std::string path_display_text(const std::filesystem::path& path) { return text::decode_utf8_lossy(path.native()); }

std::expected<std::filesystem::path, AssetError> resolve_asset_path(const std::filesystem::path& path,
                                                                    std::string_view label) {
  using Kind = AssetError::Kind;
  auto fail = [&](Kind kind, int error_code = 0) {
    return std::unexpected(AssetError{.kind = kind, .label = std::string(label), .error_code = error_code});
  };
  // Absoluteness is judged by a leading '/' on the native text, before any file system access, so
  // a relative path fails without being resolved.
  if (!path.native().starts_with('/')) return fail(Kind::PathNotAbsolute);
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail(Kind::PathUnresolvable, canonical.error().code);
  auto status = platform::status_of(*canonical);
  // A failed status query is also reported as NotRegularFile, and its error code is dropped.
  if (!status || !status->regular) return fail(Kind::NotRegularFile);
  return std::move(*canonical);
}

std::expected<std::filesystem::path, AssetError> check_gguf_model_path(const std::filesystem::path& path) {
  auto canonical = resolve_asset_path(path, "GGUF model");
  if (!canonical) return canonical;
  const std::string dotted = canonical->filename().extension().native();
  // std::filesystem gives no extension for "model" or ".gguf", so both give NoGgufExtension;
  // "model." gives ".", whose empty remainder then fails as NotGgufExtension.
  if (dotted.empty() || !text::is_valid_utf8(dotted)) {
    return std::unexpected(AssetError{.kind = AssetError::Kind::NoGgufExtension});
  }
  // substr(1) drops the dot, so "x.GGUF" passes and "x.gguf.part" fails on ".part".
  if (!text::equals_ignoring_ascii_case(std::string_view(dotted).substr(1), "gguf")) {
    return std::unexpected(AssetError{.kind = AssetError::Kind::NotGgufExtension});
  }
  return canonical;
}

json::Ordered to_json(const Sha256Report& report) {
  json::Ordered o = json::Ordered::object();
  o["path"] = report.path;
  o["algorithm"] = report.algorithm;
  o["sha256"] = report.sha256;
  return o;
}

std::expected<Sha256Report, AssetError> calculate_local_gguf_sha256(std::string_view path) {
  auto canonical = check_gguf_model_path(std::filesystem::path(std::string(path)));
  if (!canonical) return std::unexpected(canonical.error());
  auto digest = sha256_file_hex(*canonical);
  if (!digest) {
    return std::unexpected(AssetError{.kind = AssetError::Kind::GgufHash, .error_code = digest.error().code});
  }
  Sha256Report report;
  // The report shows the canonical path, not the text the caller passed in.
  report.path = path_display_text(*canonical);
  report.sha256 = std::move(*digest);
  return report;
}

std::expected<Sha256Report, AssetError> calculate_known_local_model_sha256(const ProvisioningConfig& config) {
  // The legacy model path goes through the same absolute-path, regular-file and extension checks
  // as a user-named one.
  return calculate_local_gguf_sha256(known_local_model(config).legacy_model_path.native());
}

}  // namespace tolmak::provisioning
