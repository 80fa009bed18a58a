// tolmak-invoke: drives the real command dispatcher from standard input, for
// this project's integration tests. It sets things up as start-up does (the
// probe included), then reads lines:
//   <command> <json-object-or-empty>   -> "ok <compact JSON>" or "err <error text>"
//   sleep <ms>                         -> waits
// TOLMAK_TEST_SUPERVISION names a JSON file of supervision settings (see
// supervision_seam.hpp); TOLMAK_TEST_PROVISIONING=<absolute path of a JSON
// file> replaces values of the production provisioning configuration
// (artifact addresses, sizes and digests, the server digest, the legacy
// folder, the trust store, free space and time limits). A bad file ends the
// program with status 2 before any command. Not part of the product.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "shell/command_context.hpp"
#include "shell/dispatcher.hpp"
#include "supervision/runtime_watchdog.hpp"
#include "supervision_seam.hpp"

namespace {

using namespace tolmak;
using Reason = std::optional<std::string>;  // set when the file cannot be used

Reason expect_keys(const json::Value& object, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::string(where) + " must be an object";
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) return "unknown key " + std::string(where) + "." + key;
  }
  return std::nullopt;
}

Reason read_text(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::string(key) + " must be a string";
  out = v->get<std::string>();
  return std::nullopt;
}

Reason read_unsigned(const json::Value& object, std::string_view key, std::uint64_t& out) {
  const json::Value* v = json::find(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number_unsigned()) return std::string(key) + " must be an unsigned integer";
  out = v->get<std::uint64_t>();
  return std::nullopt;
}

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
  std::string legacy_root = c.legacy_root;
  if (auto r = read_text(seam, "legacyRoot", legacy_root)) return r;
  provisioning::set_legacy_root(c, legacy_root);
  if (const json::Value* legacy = json::find(seam, "legacyModel")) {
    if (auto r = expect_keys(*legacy, "legacyModel", {"bytes", "sha256"})) return r;
    if (auto r = read_unsigned(*legacy, "bytes", c.manifest.legacy_read_only_candidate.bytes)) return r;
    if (auto r = read_text(*legacy, "sha256", c.manifest.legacy_read_only_candidate.sha256)) return r;
  }
  std::string ca_file;
  if (auto r = read_text(seam, "caFile", ca_file)) return r;
  if (json::find(seam, "caFile") != nullptr) c.ca_file = ca_file;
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
  for (auto [key, target] : {std::pair{"stallTimeoutMs", &c.stall_timeout}, std::pair{"probeTimeoutMs", &c.probe_timeout}}) {
    std::uint64_t ms = static_cast<std::uint64_t>(target->count());
    if (auto r = read_unsigned(seam, key, ms)) return r;
    if (ms > static_cast<std::uint64_t>(INT64_MAX)) return std::string(key) + " is too large";
    *target = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return std::nullopt;
}

// The production configuration with the seam's values, or the reason the seam is unusable.
std::expected<provisioning::ProvisioningConfig, std::string> provisioning_config_for_tests() {
  provisioning::ProvisioningConfig config = provisioning::production_provisioning_config();
  const char* seam_path = std::getenv("TOLMAK_TEST_PROVISIONING");
  if (seam_path == nullptr) return config;
  if (seam_path[0] != '/') return std::unexpected(std::string("path must be absolute"));
  auto text = platform::read_file_limited(seam_path, 1u << 20);
  if (!text) return std::unexpected(std::string("cannot read ") + seam_path);
  auto seam = json::parse(*text, json::ParseOptions{.reject_duplicate_keys = true});
  if (!seam) return std::unexpected("not JSON: " + std::string(json::describe(seam.error())));
  if (auto reason = apply_provisioning_seam(*seam, config)) return std::unexpected(*reason);
  return config;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  auto supervision_seam = tools::read_supervision_seam();
  if (!supervision_seam) {
    std::cerr << "tolmak-invoke: TOLMAK_TEST_SUPERVISION: " << supervision_seam.error() << '\n';
    return 2;
  }
  auto provisioning_config = provisioning_config_for_tests();
  if (!provisioning_config) {
    std::cerr << "tolmak-invoke: TOLMAK_TEST_PROVISIONING: " << provisioning_config.error() << '\n';
    return 2;
  }
  shell::CommandContext context = shell::create_command_context(nullptr, supervision_seam->settings);
  context.provisioning = std::make_shared<const provisioning::ProvisioningConfig>(std::move(*provisioning_config));
  if (supervision_seam->start_watchdog) supervision::spawn_runtime_watchdog(context.states.supervisor);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "sleep") {
      // A malformed count is reported, never thrown out of main.
      long long ms = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
      if (!rest.empty() && (ec != std::errc{} || end != rest.data() + rest.size() || ms < 0)) {
        std::cout << "err tolmak-invoke: sleep needs a number of milliseconds\n" << std::flush;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      continue;
    }
    json::Value args = json::Value::object();
    if (!rest.empty()) {
      auto parsed = json::parse(rest);
      if (!parsed) {
        std::cout << "err tolmak-invoke: arguments are not JSON\n" << std::flush;
        continue;
      }
      args = std::move(*parsed);
    }
    const shell::CommandReply reply = shell::dispatch_command(context, command, args);
    std::cout << (reply.ok ? "ok " : "err ") << reply.payload << '\n' << std::flush;
  }
  return 0;
}
