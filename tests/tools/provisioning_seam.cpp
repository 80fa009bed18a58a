/*
 * Returns the production provisioning configuration, or overlays it from a test JSON file when
 * TOLMAK_TEST_PROVISIONING names an absolute path. The file is read up to 1 MiB and parsed with
 * duplicate keys refused. Then apply_provisioning_seam checks each level's keys against a fixed
 * list and writes the values it finds into the config. Keys left out keep their production values.
 * The first unknown key, wrong type or unknown artifact id ends reading with a reason string, and
 * the partly changed config is discarded.
 */
#include "provisioning_seam.hpp"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "common/json.hpp"
#include "platform/files.hpp"

namespace tolmak::tools {
namespace {

using Reason = std::optional<std::string>;  // set when the file cannot be used

// Requires an object and reports the first key, in items() order, that is not listed, such as
// "unknown key root.foo". No listed key is required to be present.
Reason expect_keys(const json::Value& object, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::string(where) + " must be an object";
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) return "unknown key " + std::string(where) + "." + key;
  }
  return std::nullopt;
}

// A missing key is not an error and leaves out unchanged; only a present value of the wrong type
// yields a reason.
Reason read_text(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::string(key) + " must be a string";
  out = v->get<std::string>();
  return std::nullopt;
}

// Same contract as read_text, for values that pass is_number_unsigned.
Reason read_unsigned(const json::Value& object, std::string_view key, std::uint64_t& out) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_unsigned()) return std::string(key) + " must be an unsigned integer";
  out = v->get<std::uint64_t>();
  return std::nullopt;
}

// Checks the model artifact before the runtime artifacts. The returned pointer is into m, so
// writes through it change the config's manifest.
provisioning::ArtifactManifest* artifact_by_id(provisioning::OnlineAssetsManifest& m, std::string_view id) {
  if (m.model.artifact.id == id) return &m.model.artifact;
  for (auto& a : m.runtime.artifacts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

Reason apply_provisioning_seam(const json::Value& seam, provisioning::ProvisioningConfig& c) {
  if (auto r = expect_keys(seam, "root", {"artifacts", "llamaServerSha256", "legacyRoot", "legacyModel", "caFile",
                                          "freeSpaceBytes", "stallTimeoutMs", "probeTimeoutMs"})) {
    return r;
  }
  if (const json::Value* artifacts = json::find(seam, "artifacts")) {
    // Artifact ids must be one of three known constants, and each must then also be found in the
    // manifest.
    if (auto r = expect_keys(*artifacts, "artifacts",
                             {provisioning::kLlamaBinariesId, provisioning::kCudaRuntimeDllsId,
                              provisioning::kModelArtifactId})) {
      return r;
    }
    for (const auto& [id, values] : artifacts->items()) {
      if (auto r = expect_keys(values, "artifacts." + id, {"downloadUrl", "bytes", "sha256"})) return r;
      provisioning::ArtifactManifest* a = artifact_by_id(c.manifest, id);
      if (a == nullptr) return "artifact " + id + " is not in the manifest";
      if (auto r = read_text(values, "downloadUrl", a->download_url)) return r;
      if (auto r = read_unsigned(values, "bytes", a->bytes)) return r;
      if (auto r = read_text(values, "sha256", a->sha256)) return r;
    }
  }
  if (auto r = read_text(seam, "llamaServerSha256", c.llama_server_sha256)) return r;
  // Starts from the current root, so an absent key passes it unchanged; set_legacy_root is called
  // either way.
  std::string legacy_root = c.legacy_root;
  if (auto r = read_text(seam, "legacyRoot", legacy_root)) return r;
  provisioning::set_legacy_root(c, legacy_root);
  if (const json::Value* legacy = json::find(seam, "legacyModel")) {
    if (auto r = expect_keys(*legacy, "legacyModel", {"bytes", "sha256"})) return r;
    if (auto r = read_unsigned(*legacy, "bytes", c.manifest.legacy_read_only_candidate.bytes)) return r;
    if (auto r = read_text(*legacy, "sha256", c.manifest.legacy_read_only_candidate.sha256)) return r;
  }
  // A separate local keeps c.ca_file untouched unless caFile is present.
  std::string ca_file;
  if (auto r = read_text(seam, "caFile", ca_file)) return r;
  if (json::find(seam, "caFile") != nullptr) c.ca_file = ca_file;
  // null makes the free-space probe report no value for any path, a number reports that fixed
  // value, and an absent key keeps the default probe.
  if (const json::Value* free = json::find(seam, "freeSpaceBytes")) {
    if (free->is_null()) {
      c.free_space = [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
    } else if (free->is_number_unsigned()) {
      const std::uint64_t bytes = free->get<std::uint64_t>();
      c.free_space = [bytes](const std::filesystem::path&) -> std::optional<std::uint64_t> { return bytes; };
    } else {
      return std::string("freeSpaceBytes must be an unsigned integer or null");
    }
  }
  // Each timeout starts from its current count, so an absent key keeps it. Values above INT64_MAX
  // are refused before conversion to the signed millisecond count.
  for (auto [key, target] : {std::pair{"stallTimeoutMs", &c.stall_timeout}, std::pair{"probeTimeoutMs", &c.probe_timeout}}) {
    std::uint64_t ms = static_cast<std::uint64_t>(target->count());
    if (auto r = read_unsigned(seam, key, ms)) return r;
    if (ms > static_cast<std::uint64_t>(INT64_MAX)) return std::string(key) + " is too large";
    *target = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return std::nullopt;
}

}  // namespace

std::expected<provisioning::ProvisioningConfig, std::string> read_provisioning_seam() {
  provisioning::ProvisioningConfig config = provisioning::production_provisioning_config();
  const char* seam_path = std::getenv("TOLMAK_TEST_PROVISIONING");
  if (seam_path == nullptr) return config;
  // Only the first character is checked, so an empty value is refused too.
  if (seam_path[0] != '/') return std::unexpected(std::string("path must be absolute"));
  auto text = platform::read_file_limited(seam_path, 1u << 20);
  if (!text) return std::unexpected(std::string("cannot read ") + seam_path);
  auto seam = json::parse(*text, json::ParseOptions{.duplicate_keys = json::refuse_every_duplicate});
  if (!seam) return std::unexpected("not JSON: " + std::string(json::describe(seam.error())));
  if (auto reason = apply_provisioning_seam(*seam, config)) return std::unexpected(*reason);
  return config;
}

}  // namespace tolmak::tools
