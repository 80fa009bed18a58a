#include "provisioning/asset_hashing.hpp"

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"
#include "provisioning/sha256.hpp"

namespace tolmak::provisioning {

std::string path_display_text(const std::filesystem::path& path) { return text::decode_utf8_lossy(path.native()); }

std::expected<std::filesystem::path, std::string> resolve_asset_path(const std::filesystem::path& path,
                                                                     std::string_view label) {
  const std::string name(label);
  if (!path.native().starts_with('/')) return std::unexpected(name + " path must be absolute");
  auto canonical = platform::canonical_path(path);
  if (!canonical) {
    return std::unexpected("cannot resolve " + name + " path: " + platform::error_text(canonical.error().code));
  }
  auto status = platform::status_of(*canonical);
  if (!status || !status->regular) return std::unexpected(name + " path is not a regular file");
  return std::move(*canonical);
}

std::expected<std::filesystem::path, std::string> check_gguf_model_path(const std::filesystem::path& path) {
  auto canonical = resolve_asset_path(path, "GGUF model");
  if (!canonical) return canonical;
  const std::string dotted = canonical->filename().extension().native();
  if (dotted.empty() || !text::is_valid_utf8(dotted)) {
    return std::unexpected("GGUF model has no valid filename extension");
  }
  if (!text::equals_ignoring_ascii_case(std::string_view(dotted).substr(1), "gguf")) {
    return std::unexpected("model must point directly to a .gguf file");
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

std::expected<Sha256Report, std::string> calculate_local_gguf_sha256(std::string_view path) {
  auto canonical = check_gguf_model_path(std::filesystem::path(std::string(path)));
  if (!canonical) return std::unexpected(canonical.error());
  auto digest = sha256_file_hex(*canonical);
  if (!digest) return std::unexpected("cannot hash GGUF: " + platform::error_text(digest.error().code));
  Sha256Report report;
  report.path = path_display_text(*canonical);
  report.sha256 = std::move(*digest);
  return report;
}

std::expected<Sha256Report, std::string> calculate_known_local_model_sha256(const ProvisioningConfig& config) {
  return calculate_local_gguf_sha256(known_local_model(config).legacy_model_path.native());
}

}  // namespace tolmak::provisioning
