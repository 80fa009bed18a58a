/*
 * Tests install_runtime. Before extracting, it checks that there are exactly two archives, and
 * their order, location, size and digest. It then unpacks both archives into a staging folder
 * beside the runtime folder. There it refuses unsafe entry names and links, enforces entry count
 * and size limits, and resets file modes. The staged llama-server is then checked by digest and by
 * running it, and only then does the staging folder become the runtime folder. place writes
 * archives built with ZipWriter and fixes the manifest's sizes and digests to match. snapshot lets
 * a failing case prove that nothing under the temporary root changed.
 */
#include "provisioning/runtime_install.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <optional>
#include <ostream>

#include "platform/support/temp_dir.hpp"
#include "provisioning/sha256.hpp"
#include "provisioning/support/provisioning_fixtures.hpp"
#include "provisioning/support/zip_writer.hpp"

namespace tolmak::provisioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ZipEntrySpec;
using testing::ZipWriter;

std::string server_script(std::string_view version) {
  return "#!/bin/sh\ncase \"$1\" in\n  --version) printf '" + std::string(version) +
         "' ;;\n  --help) printf -- '--host HOST\\n--port PORT\\n--jinja\\n--gpu-layers N\\n' ;;\n  *) exit 9 ;;\nesac\n";
}
// The "another commit" case shows that the probe checks the commit line as well as the build
// number.
const std::string kGoodServer = server_script("version: 1 (x)\\nbuild 10448\\ncommit ad1de39e0\\n");

// Every entry below `root` (links not followed): kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (it->is_symlink()) value += "->" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) value += ":" + testing::read_file(it->path());
    // Keys are relative to root, so two snapshots of the same tree compare equal.
    out[fs::relative(it->path(), root).string()] = value;
  }
  return out;
}

using Kind = RuntimeInstallError::Kind;
using QueryKind = ServerQueryFailure::Kind;

// What a failed installation reports, its texts aside.
struct Failure {
  Kind kind;
  int error_code = 0;
  int zip_code = 0;
  std::optional<QueryKind> query;
  std::string text;  // for the failure message only

  // Message text is left out of the comparison, so expectations need not spell out messages.
  // PrintTo still shows the text when an expectation fails.
  bool operator==(const Failure& o) const {
    return kind == o.kind && error_code == o.error_code && zip_code == o.zip_code && query == o.query;
  }
  friend void PrintTo(const Failure& f, std::ostream* out) { *out << "failure \"" << f.text << "\""; }
};

Failure failure_of(const RuntimeInstallError& e) {
  // The query kind is kept only for Probe errors. For any other kind it is left empty.
  return {e.kind, e.error_code, e.zip_code, e.kind == Kind::Probe ? std::optional(e.query.kind) : std::nullopt,
          describe(e)};
}

class RuntimeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    paths_ = *product_paths_from_base((root_ / "base").string());
    fs::create_directories(paths_.runtime_downloads_directory);
    fs::create_directories(paths_.runtime_directory.parent_path());
    config_ = testing::release_like_config();
    // A generous timeout, so probes of a working script do not time out on a slow machine.
    config_.probe_timeout = 5s;
    config_.llama_server_sha256 = Sha256Hex(kGoodServer);
  }
  static std::string Sha256Hex(const std::string& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.finish_hex();
  }
  // The download name for artifact i comes from the manifest, so the archive order matches the
  // manifest's artifact order.
  fs::path archive(std::size_t i) const {
    return paths_.runtime_downloads_directory / config_.manifest.runtime.artifacts[i].file_name;
  }
  // Places both archives where the download leaves them and makes them the fixed ones.
  std::vector<fs::path> place(const std::string& binaries, const std::string& libraries) {
    const std::string bytes[2] = {binaries, libraries};
    for (std::size_t i = 0; i < 2; ++i) {
      testing::write_file(archive(i), bytes[i]);
      // Updates the manifest's size and digest to these bytes, so the archive checks pass and the
      // case under test is what fails.
      config_.manifest.runtime.artifacts[i].bytes = bytes[i].size();
      config_.manifest.runtime.artifacts[i].sha256 = Sha256Hex(bytes[i]);
    }
    return {archive(0), archive(1)};
  }
  static ZipWriter binaries() { return std::move(ZipWriter().file("llama-server.exe", kGoodServer).file("llama.dll", "L")); }
  static ZipWriter libraries() { return std::move(ZipWriter().file("cudart64_12.dll", "C")); }
  std::optional<Failure> install(const std::vector<fs::path>& archives) {
    auto r = install_runtime(config_, paths_, archives);
    if (r) return std::nullopt;
    return failure_of(r.error());
  }
  std::vector<std::string> runtime_parent_names() const {
    std::vector<std::string> names;
    if (!fs::exists(paths_.runtime_directory.parent_path())) return names;
    for (const auto& e : fs::directory_iterator(paths_.runtime_directory.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  unsigned mode_of(const fs::path& p) const {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type.
    return st.st_mode & 07777;
  }

  platform::testing::TempDir dir_;
  fs::path root_;
  ProductPaths paths_;
  ProvisioningConfig config_;
};

TEST_F(RuntimeInstallTest, InstallsBothArchivesWithSafeModes) {
  auto archives = place(ZipWriter()
                            .file("llama-server.exe", kGoodServer)  // made on Windows: no mode
                            .file("tool", "t", 0106777)             // setuid and world-writable
                            .file("plain.dll", "p")
                            .folder("COM10.dll/")
                            .file(".hidden", "h")
                            .file("dir\\x", "backslash separates")
                            .folder("shared/")
                            .bytes(),
                        ZipWriter().folder("shared/").file("shared/cudart64_12.dll", "C").bytes());
  // Expected results: the server, stored with no mode, becomes 0755. "tool" loses setuid and
  // world-write but stays executable. "plain.dll" becomes 0644. "COM10.dll" is allowed as a name.
  // A backslash works as a folder separator. A folder may appear in both archives.
  ASSERT_EQ(install(archives), std::nullopt);
  const auto& rt = paths_.runtime_directory;
  EXPECT_EQ(mode_of(rt / "llama-server.exe"), 0755u);
  EXPECT_EQ(mode_of(rt / "tool"), 0755u);
  EXPECT_EQ(mode_of(rt / "plain.dll"), 0644u);
  EXPECT_TRUE(fs::is_directory(rt / "COM10.dll"));
  EXPECT_EQ(testing::read_file(rt / "dir" / "x"), "backslash separates");
  EXPECT_EQ(testing::read_file(rt / "shared" / "cudart64_12.dll"), "C");
  // Only the runtime folder remains, so the staging folder was renamed or removed.
  EXPECT_EQ(runtime_parent_names(), std::vector<std::string>{"b10448-cuda12.4"});  // no staging left
  EXPECT_EQ(verify_installed_runtime(config_, paths_), true);

  // Installed and intact: kept without reading the archives, which may be gone.
  fs::remove(archives[0]);
  EXPECT_EQ(install(archives), std::nullopt);
}

TEST_F(RuntimeInstallTest, HostileArchivesFailLeavingEverythingElseAsItWas) {
  const Failure unsafe{Kind::UnsafePath};
  struct Case {
    std::string label;
    std::vector<ZipEntrySpec> extra;  // appended to the binaries archive
    Failure error;
  };
  const std::vector<Case> cases = {
      {"parent at depth 1", {{.name = "../x", .data = "x"}}, unsafe},
      {"parent at depth 4", {{.name = "../../../../x", .data = "x"}}, unsafe},
      {"parent inside", {{.name = "a/../b.dll", .data = "x"}}, unsafe},
      {"leading dot", {{.name = "./x.dll", .data = "x"}}, unsafe},
      {"absolute", {{.name = "/tmp/x", .data = "x"}}, unsafe},
      {"backslash parent", {{.name = "..\\x", .data = "x"}}, unsafe},
      {"unc", {{.name = "\\\\server\\share\\x", .data = "x"}}, unsafe},
      {"drive", {{.name = "C:x.dll", .data = "x"}}, unsafe},
      {"device", {{.name = "con.txt", .data = "x"}}, unsafe},
      {"device any case", {{.name = "Lpt9", .data = "x"}}, unsafe},
      {"device before two dots", {{.name = "sub/aux.tar.gz", .data = "x"}}, unsafe},
      {"trailing dot", {{.name = "x.", .data = "x"}}, unsafe},
      {"trailing space", {{.name = "x ", .data = "x"}}, unsafe},
      {"stream name", {{.name = "dir/x:y", .data = "x"}}, unsafe},
      {"control character", {{.name = "a\x01" "b", .data = "x"}}, unsafe},
      {"C1 control", {{.name = "a\xC2\x85" "b", .data = "x", .utf8_flag = true}}, unsafe},
      // The reader shows a stored NUL as a space: the stored bytes decide.
      {"NUL in the stored name", {{.name = std::string("a\0b.dll", 7), .data = "x"}}, unsafe},
      {"NUL in the Unicode path the reader prefers",
       {{.name = "ab.dll", .data = "x", .central_extra = testing::unicode_path_field("ab.dll", std::string("a\0b.dll", 7))}},
       unsafe},
      {"forbidden character", {{.name = "a?b", .data = "x"}}, unsafe},
      // The reader itself refuses a name flagged UTF-8 that is not.
      {"invalid UTF-8", {{.name = "\xFF\xFE.dll", .data = "x", .utf8_flag = true}}, Failure{.kind = Kind::ArchiveMalformed, .zip_code = ZIP_ER_INCONS}},
      {"symlink then file through it",
       {{.name = "lib", .data = "/tmp", .unix_mode = 0120777}, {.name = "lib/x", .data = "x"}},
       Failure{Kind::SymbolicLink}},
      {"same file in both archives", {{.name = "cudart64_12.dll", .data = "x"}},
       Failure{.kind = Kind::EntryNotCreated, .error_code = EEXIST}},
      {"deflated beyond its declared size",
       {{.name = "big.dll", .data = std::string(20000, 'b'), .deflate = true, .declared_size = 100}},
       Failure{Kind::EntryLongerThanDeclared}},
      {"CRC mismatch", {{.name = "bad.dll", .data = "payload", .declared_crc = 1}}, Failure{.kind = Kind::ArchiveMalformed, .zip_code = ZIP_ER_CRC}},
      {"sizes one past 4 GiB",
       {{.name = "h1/", .declared_size = 0x80000000u}, {.name = "h2/", .declared_size = 0x80000000u},
        {.name = "h3/", .declared_size = 1}},
       Failure{Kind::ExtractionLimit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a valid binaries archive and appends its hostile entries.
    ZipWriter bad = binaries();
    for (const auto& e : c.extra) bad.add(e);
    auto archives = place(bad.bytes(), libraries().bytes());
    const auto before = snapshot(root_);
    EXPECT_EQ(install(archives), c.error);
    // After each failure, the whole tree, including the downloads, is unchanged and no runtime
    // folder exists.
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_FALSE(fs::exists(paths_.runtime_directory));
    fs::remove_all(paths_.runtime_directory);
  }
}

TEST_F(RuntimeInstallTest, EntryCountAndSizeLimitsAreInclusive) {
  // The binaries archive has 2 entries, plus 99,998 folders, for exactly 100,000. One more folder
  // gives 100,001 and is refused.
  ZipWriter at_limit = binaries();  // two entries
  for (int i = 0; i < 99'998; ++i) at_limit.folder("d/" + std::to_string(i) + "/");
  ZipWriter past_limit = at_limit;
  past_limit.folder("e/");
  EXPECT_EQ(install(place(past_limit.bytes(), libraries().bytes())), Failure{Kind::TooManyEntries});
  EXPECT_EQ(runtime_parent_names(), std::vector<std::string>{});

  // Folders declaring 4 GiB in all with the library's one byte: at the limit.
  ZipWriter four_gib = libraries();
  // 1 + 0x80000000 + 0x7FFFFFFF is exactly 4 GiB in this one archive, and it passes. Together with
  // the 100,000-entry archive, this shows both limits include their bound.
  four_gib.add({.name = "h1/", .declared_size = 0x80000000u}).add({.name = "h2/", .declared_size = 0x7FFFFFFFu});
  EXPECT_EQ(install(place(at_limit.bytes(), four_gib.bytes())), std::nullopt);
}

TEST_F(RuntimeInstallTest, ArchiveChecksBeforeExtraction) {
  auto archives = place(binaries().bytes(), libraries().bytes());
  // One archive or three are refused by count alone.
  EXPECT_EQ(install({archives[0]}), Failure{Kind::ArchiveCount});
  EXPECT_EQ(install({archives[0], archives[1], archives[1]}), Failure{Kind::ArchiveCount});
  // Swapped archives fail on size, so each archive is matched by its position against the
  // manifest.
  EXPECT_EQ(install({archives[1], archives[0]}), Failure{Kind::ArchiveSize});

  const auto outside = root_ / "elsewhere.zip";
  fs::copy_file(archives[0], outside);
  EXPECT_EQ(install({outside, archives[1]}), Failure{Kind::ArchiveOutsideWorkspace});
  const auto link = paths_.runtime_downloads_directory / "link.zip";
  fs::create_symlink(outside, link);
  // A link inside the downloads folder that points outside is refused like the outside file
  // itself.
  EXPECT_EQ(install({link, archives[1]}), Failure{Kind::ArchiveOutsideWorkspace});

  // Same length but different bytes, so only the digest check can catch it.
  testing::write_file(archives[1], std::string(config_.manifest.runtime.artifacts[1].bytes, 'z'));
  EXPECT_EQ(install(archives), Failure{Kind::ArchiveDigest});
  EXPECT_EQ(runtime_parent_names(), std::vector<std::string>{});
}

TEST_F(RuntimeInstallTest, StagedServerChecks) {
  struct Case {
    std::string label;
    std::string server;
    bool inject_digest;
    Failure error;
  };
  const std::vector<Case> cases = {
      {"another commit", server_script("build 10448\\ncommit 0000000\\n"), true,
       Failure{Kind::Capabilities}},
      {"probe fails", "#!/bin/sh\nexit 3\n", true, Failure{.kind = Kind::Probe, .query = QueryKind::Exited}},
      {"probe hangs", "#!/bin/sh\nsleep 30\n", true, Failure{.kind = Kind::Probe, .query = QueryKind::TimedOut}},
      {"digest differs", kGoodServer + "\n", false, Failure{Kind::ServerDigest}},
  };
  // Short enough that the 30-second sleep ends as TimedOut.
  config_.probe_timeout = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config_.llama_server_sha256 = Sha256Hex(c.inject_digest ? c.server : kGoodServer);
    auto archives = place(ZipWriter().file("llama-server.exe", c.server).bytes(), libraries().bytes());
    EXPECT_EQ(install(archives), c.error);
    EXPECT_EQ(runtime_parent_names(), std::vector<std::string>{});
  }
  config_.llama_server_sha256 = Sha256Hex(kGoodServer);
  // A server inside a subfolder is not found: it must be at the archive root.
  auto archives = place(ZipWriter().file("bin/llama-server.exe", kGoodServer).bytes(), libraries().bytes());
  EXPECT_EQ(install(archives), Failure{Kind::ServerMissing});
}

// A run killed while unpacking leaves its staging folder; the next
// installation removes it. Folders of a running process, look-alike names,
// links and quarantined installations stay.
TEST_F(RuntimeInstallTest, NextInstallationRemovesAbandonedStaging) {
  // A child that exits at once and is reaped gives the pid of a process that has ended, to use in
  // an abandoned staging name.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string running = std::to_string(::getpid());
  const std::string staging = ".b10448-cuda12.4.staging-";
  const fs::path parent = paths_.runtime_directory.parent_path();
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "kept");

  // The staging name is the prefix, the pid of the ended process, a dash, then digits. It is
  // removed along with its link, and the link's target is not followed, as the check on
  // outside/kept shows.
  const fs::path abandoned = parent / (staging + gone + "-1765500000123456789");
  fs::create_directories(abandoned / "deep" / "er");
  testing::write_file(abandoned / "deep" / "er" / "llama.dll", "L");
  fs::create_directory_symlink(outside, abandoned / "link");
  // Kept names: the running pid, a quarantined installation, a missing or empty digit suffix, a
  // leading zero on the pid, a trailing non-digit, a pid too large to read, another prefix, and a
  // staging name that is itself a link.
  std::vector<std::string> kept = {
      staging + running + "-1", ".b10448-cuda12.4.invalid-1", staging + gone + "-", staging + gone,
      staging + "0" + gone + "-1", staging + gone + "-1x", staging + "99999999999999999999-1",
      ".other.staging-" + gone + "-1",
  };
  for (const auto& name : kept) testing::write_file(parent / name / "f", "x");
  fs::create_directory_symlink(outside, parent / (staging + gone + "-2"));
  kept.push_back(staging + gone + "-2");
  kept.push_back("b10448-cuda12.4");
  std::sort(kept.begin(), kept.end());

  ASSERT_EQ(install(place(binaries().bytes(), libraries().bytes())), std::nullopt);
  EXPECT_EQ(runtime_parent_names(), kept);
  EXPECT_TRUE(fs::exists(outside / "kept"));
}

TEST_F(RuntimeInstallTest, ExistingInstallation) {
  auto archives = place(binaries().bytes(), libraries().bytes());
  // A server that differs from the fixed one is moved aside and replaced.
  testing::write_file(paths_.runtime_directory / "llama-server.exe", "old", 0755);
  EXPECT_EQ(verify_installed_runtime(config_, paths_), false);
  ASSERT_EQ(install(archives), std::nullopt);
  auto names = runtime_parent_names();
  ASSERT_EQ(names.size(), 2u);
  // The differing installation is moved to an ".invalid-" folder beside the new runtime, with its
  // files kept.
  EXPECT_TRUE(names[0].starts_with(".b10448-cuda12.4.invalid-")) << names[0];
  EXPECT_EQ(testing::read_file(paths_.runtime_directory.parent_path() / names[0] / "llama-server.exe"), "old");

  // A server with the fixed digest that cannot run: its error, nothing moved.
  const std::string broken = "#!/bin/sh\nexit 1\n";
  testing::write_file(paths_.runtime_directory / "llama-server.exe", broken, 0755);
  config_.llama_server_sha256 = Sha256Hex(broken);
  // The digest matches but the probe fails, so the probe error is reported and no folder is moved:
  // there are still two names.
  EXPECT_EQ(install(archives), (Failure{.kind = Kind::Probe, .query = QueryKind::Exited}));
  EXPECT_EQ(runtime_parent_names().size(), 2u);
  EXPECT_EQ(failure_of(verify_installed_runtime(config_, paths_).error()), (Failure{.kind = Kind::Probe, .query = QueryKind::Exited}));

  // No installation at all.
  fs::remove_all(paths_.runtime_directory);
  // With no runtime folder, verify_installed_runtime returns false rather than an error.
  EXPECT_EQ(verify_installed_runtime(config_, paths_), false);
}

}  // namespace
}  // namespace tolmak::provisioning
