// Installing the fixed inference runtime from its two downloaded ZIP archives:
// the archives are checked against the fixed sizes and digests, unpacked into
// a fresh staging folder beside the final one under strict name and size
// limits, the unpacked server is checked by digest and by running it, and
// only then does the staging folder become the runtime folder by one rename.
// An older installation that fails the checks is moved aside, never deleted.
// Failures are RuntimeInstallError values; the setup plan maps their kinds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/product_paths.hpp"
#include "provisioning/provisioning_config.hpp"
#include "provisioning/runtime_install_error.hpp"

namespace tolmak::provisioning {

struct RuntimeArchiveDescriptor {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The two archives' sizes and digests, in manifest order (binaries, then libraries).
std::vector<RuntimeArchiveDescriptor> runtime_archive_descriptors(const ProvisioningConfig& config);

// Runs the server with one argument (config.probe_timeout, 16 MiB per
// stream): stdout, a line feed, stderr, each decoded lossily as UTF-8.
std::expected<std::string, RuntimeInstallError> run_runtime_probe(const ProvisioningConfig& config,
                                                                  const std::filesystem::path& executable,
                                                                  std::string_view argument);

// True when the installed server has the fixed digest and answers --version
// and --help with the expected markers; false when it is absent or differs.
std::expected<bool, RuntimeInstallError> verify_installed_runtime(const ProvisioningConfig& config,
                                                                  const ProductPaths& paths);

// Unpacks `archives` into `staging` (an existing empty folder), checks the
// staged server and moves `staging` to paths.runtime_directory.
std::expected<void, RuntimeInstallError> extract_runtime_archives(const ProvisioningConfig& config,
                                                                  const std::vector<std::filesystem::path>& archives,
                                                                  const std::filesystem::path& staging,
                                                                  const ProductPaths& paths);

// Keeps a passing installation, else moves it aside, checks the two archives
// and installs them. No staging folder is left behind on failure; those of
// earlier runs whose process has ended are removed first.
std::expected<void, RuntimeInstallError> install_runtime(const ProvisioningConfig& config, const ProductPaths& paths,
                                                         const std::vector<std::filesystem::path>& archives);

// Whether one ZIP entry name is a safe relative path: its components when
// so, none when not. Both '/' and '\' separate; "." components after the
// first are dropped.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name);

inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;
inline constexpr std::uint64_t kMaxExtractedBytes = 4'294'967'296ULL;
inline constexpr std::size_t kRuntimeHashBuffer = 4u << 20;

}  // namespace tolmak::provisioning
