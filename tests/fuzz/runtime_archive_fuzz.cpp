// Runtime archive extraction on arbitrary bytes taken as one ZIP archive:
// whatever the archive says, everything unpacked lies inside the staging
// folder as plain folders and files whose names pass the entry-name rules,
// nothing appears beside it, and the staging tree is removed whole. The
// stored-name scan and the name rules run on the same bytes too.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/directory_tree.hpp"
#include "provisioning/runtime_install.hpp"
#include "provisioning/zip_stored_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolmak;

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void check_name_rules(std::string_view name) {
  auto components = provisioning::safe_entry_components(name);
  if (!components) return;
  if (components->empty()) fault("accepted without components", std::string(name));
  for (const auto& c : *components) {
    if (c.empty() || c == "." || c == ".." || c.find_first_of("/\\:") != std::string::npos) {
      fault("unsafe component accepted", c);
    }
    for (char ch : c) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) fault("control byte accepted", c);
    }
  }
}

// Everything below `staging`: plain folders and files with names the rules accept.
void check_unpacked(const fs::path& staging) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) fault("not a folder or file", it->path());
    const std::string name = it->path().filename().string();
    auto components = provisioning::safe_entry_components(name);
    if (!components || components->size() != 1 || (*components)[0] != name) fault("unsafe name unpacked", name);
  }
  if (ec) fault("walk failed", ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path work = [] {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("tolmak-fuzz-archive-" + std::to_string(::getpid()));
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_name_rules(bytes);
  (void)provisioning::check_stored_names(size, 1000, [&](std::uint64_t offset, std::span<char> out) {
    const std::size_t n = offset >= size ? 0 : std::min<std::uint64_t>(out.size(), size - offset);
    std::memcpy(out.data(), data + offset, n);
    return std::expected<std::size_t, platform::FileError>(n);
  });

  const fs::path archive = work / "archive.zip";
  const fs::path staging = work / "staging";
  FILE* file = std::fopen(archive.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (!platform::make_directory(staging, 0700)) fault("staging not made", staging);

  // No server digest is configured, so the staged server never passes and nothing is moved into place.
  const provisioning::ProvisioningConfig config;
  provisioning::ProductPaths paths;
  paths.runtime_directory = work / "runtime";
  (void)provisioning::extract_runtime_archives(config, {archive}, staging, paths);
  check_unpacked(staging);
  if (auto removed = platform::remove_tree(staging); !removed) fault("staging not removed", staging);

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    if (entry.path() != archive) fault("left beside the staging folder", entry.path());
  }
  return 0;
}
