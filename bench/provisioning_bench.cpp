// Provisioning figures, printed, never asserted:
//  - SHA-256 of a 2 GiB file against `openssl dgst -sha256` (warm cache);
//  - 1 GiB over loopback HTTPS from tolmak-test-https-server: our transfer
//    against `curl --cacert … -o FILE`, the whole verified download, and the
//    peak resident memory before and after.
// Usage: provisioning-bench [scratch folder] (default: the system's temp folder)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "net/https_get.hpp"
#include "platform/files.hpp"
#include "provisioning/download.hpp"
#include "provisioning/sha256.hpp"

// posix_spawn takes the environment to pass on to the server it starts.
extern char** environ;

namespace {

using namespace tolmak;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Peak resident set of this process (VmHWM), in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// An existing file of the exact size is reused, so reruns skip writing gigabytes; otherwise it
// writes 1 MiB blocks of xorshift output from a fixed seed, the last block cut to what remains.
void make_file(const std::filesystem::path& path, std::uint64_t size) {
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1u << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
}

// Includes starting the shell and the command; a nonzero exit gives -1, and the ratios below then
// print 0.
double time_command(const std::string& command) {
  const auto start = Steady::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

}  // namespace

// Scratch files go under the given folder or the system temp folder; the HTTPS test server is
// looked for in the parent of the directory holding this executable.
int main(int argc, char** argv) {
  const std::filesystem::path scratch =
      std::filesystem::path(argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string()) /
      "tolmak-provisioning-bench";
  std::filesystem::create_directories(scratch / "served");
  const auto bench_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  const auto server_program = bench_dir.parent_path() / "tolmak-test-https-server";

  // --- SHA-256 of 2 GiB -------------------------------------------------------
  const auto big = scratch / "hash-2g.bin";
  // 2 << 30 bytes is 2 GiB, hence 2048 MiB in the rate below.
  make_file(big, 2ull << 30);
  (void)time_command("cat '" + big.string() + "' > /dev/null");  // warm the cache
  // Both hashes read the same warmed file, so both come from cache.
  const double openssl = time_command("openssl dgst -sha256 '" + big.string() + "' > /dev/null");
  auto start = Steady::now();
  auto digest = provisioning::sha256_file_hex(big);
  const double ours = seconds_since(start);
  std::printf("sha256 2 GiB: ours %.3f s (%.0f MiB/s), openssl %.3f s, ratio openssl/ours %.3f (target >= 0.95)%s\n", ours,
              2048 / ours, openssl, openssl > 0 ? openssl / ours : 0.0, digest ? "" : " [hash failed]");

  // --- 1 GiB over loopback HTTPS --------------------------------------------
  const std::uint64_t size = 1ull << 30;
  const auto served = scratch / "served" / "model.bin";
  make_file(served, size);
  const auto ca = scratch / "ca.pem";
  // The server's standard output goes into the pipe, whose first read gives the port text.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string root = (scratch / "served").string();
  const std::string ca_text = ca.string();
  std::vector<char*> args = {const_cast<char*>(server_program.c_str()), const_cast<char*>("--root"),
                             const_cast<char*>(root.c_str()), const_cast<char*>("--ca-out"),
                             const_cast<char*>(ca_text.c_str()), nullptr};
  pid_t server = -1;
  if (posix_spawn(&server, server_program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
    std::printf("download: cannot start %s (build the tests)\n", server_program.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char port_text[32] = {};
  // One read of at most 31 bytes; its last byte is dropped as the line end, and an empty or failed
  // read leaves the port empty.
  const ssize_t got = ::read(pipe_fds[0], port_text, sizeof port_text - 1);
  ::close(pipe_fds[0]);
  const std::string url = "https://127.0.0.1:" + std::string(port_text, got > 0 ? static_cast<std::size_t>(got) - 1 : 0) + "/model.bin";

  const auto curl_out = scratch / "curl.bin";
  // curl's time includes starting its process.
  const double curl = time_command("curl -s --cacert '" + ca.string() + "' -o '" + curl_out.string() + "' '" + url + "'");
  std::filesystem::remove(curl_out);

  const double rss_before = peak_rss_mib();
  const auto ours_out = scratch / "ours.bin";
  std::filesystem::remove(ours_out);
  // The old file was removed, so appending writes a fresh copy.
  auto file = platform::open_for_append(ours_out);
  net::HttpsGetRequest request;
  request.url = url;
  request.ca_file = ca;
  net::HttpsGetHandler handler;
  // Only a 200 head is accepted, and body pieces go to the file as they arrive rather than being
  // collected.
  handler.on_head = [](const net::HttpsHead& head) { return head.status == 200; };
  handler.on_body = [&](std::string_view chunk) { return file->write_all(chunk).has_value(); };
  // The clock covers the transfer and closing the file, not opening it.
  start = Steady::now();
  const auto transfer = net::https_get(request, handler);
  (void)file->close();
  const double transfer_seconds = seconds_since(start);
  std::filesystem::remove(ours_out);

  // The expected digest is computed from the served file before the clock starts, so that hash is
  // not in the timed download.
  provisioning::ProvisioningConfig config;
  config.ca_file = ca;
  provisioning::FixedAssetManifest manifest;
  manifest.artifacts = {{"model", provisioning::ArtifactType::Model, "v", url, "model.gguf", size,
                         *provisioning::sha256_file_hex(served)}};
  std::filesystem::remove_all(scratch / "downloads");
  start = Steady::now();
  // The cancel callback always returns false.
  auto downloaded = provisioning::download_artifact(config, manifest, "model", scratch / "downloads", [] { return false; }, {});
  const double download_seconds = seconds_since(start);
  // Read after both transfers, so the difference from rss_before is what they added to the peak.
  const double rss_after = peak_rss_mib();
  std::filesystem::remove_all(scratch / "downloads");

  std::printf("download 1 GiB: ours %.3f s (%.0f MiB/s)%s, curl %.3f s, ratio curl/ours %.3f (target >= 0.9)\n",
              transfer_seconds, 1024 / transfer_seconds,
              transfer.outcome == net::HttpsGetOutcome::Completed ? "" : " [failed]", curl,
              curl > 0 ? curl / transfer_seconds : 0.0);
  std::printf("verified download 1 GiB (transfer, fdatasync, SHA-256, rename): %.3f s%s\n", download_seconds,
              downloaded ? "" : (" [" + provisioning::describe(downloaded.error()) + "]").c_str());
  std::printf("peak RSS: %.1f MiB before the transfers, %.1f MiB after\n", rss_before, rss_after);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(scratch);  // 3 GiB of scratch files
  return 0;
}
