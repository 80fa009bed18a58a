// Shared fixtures of the provisioning tests: a configuration with test
// digests, small files in a temporary folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "provisioning/provisioning_config.hpp"

namespace tolmak::provisioning::testing {

inline std::string repeat_hex(char c) { return std::string(64, c); }

// The production configuration with digests and a publisher filled in, as a
// release build would have them, and no data base: a test gives its own.
inline ProvisioningConfig release_like_config() {
  ProvisioningConfig c = production_provisioning_config();
  c.manifest.runtime.artifacts[0].sha256 = repeat_hex('1');
  c.manifest.runtime.artifacts[1].sha256 = repeat_hex('2');
  c.manifest.model.artifact.sha256 = repeat_hex('3');
  c.manifest.legacy_read_only_candidate.sha256 = repeat_hex('4');
  c.llama_server_sha256 = repeat_hex('5');
  c.app_data_base = nullptr;
  return c;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tolmak::provisioning::testing
