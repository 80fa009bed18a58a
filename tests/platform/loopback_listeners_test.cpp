/*
 * Tests find_loopback_listener against a procfs-like tree built in a TempDir: tcp and tcp6 tables
 * plus per-pid folders with fd links, an exe link and a cmdline. A lookup matches a port to a
 * table row, then to the process whose descriptor link names that row's socket inode, and reports
 * its pid, image and argv. A row that no process holds yields pid 0 and an empty image, a port
 * with no row yields an empty optional, and a truncated or absent table yields an error.
 */
#include "platform/loopback_listeners.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/support/temp_dir.hpp"

namespace tolmak::platform {
namespace {

// Column header in the procfs layout; the parser must skip it.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A procfs tree: the two tables and processes with descriptors, image and argv.
class ProcFixture : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << text;
  }
  // fd 0 points at /dev/null, so each process also has a non-socket descriptor to pass over; fd 7
  // carries the socket link under test.
  void process(int pid, const std::string& socket_link, const std::string& cmdline) {
    const auto base = dir.path() / std::to_string(pid);
    std::filesystem::create_directories(base / "fd");
    std::filesystem::create_symlink("/dev/null", base / "fd" / "0");
    std::filesystem::create_symlink(socket_link, base / "fd" / "7");
    std::filesystem::create_symlink("/usr/bin/llama-server", base / "exe");
    write(std::to_string(pid) + "/cmdline", cmdline);
  }
  platform::testing::TempDir dir;
};

// Rows are little-endian, as procfs prints them on this machine.
TEST_F(ProcFixture, FindsTheLoopbackRowAndItsProcess) {
  write("net/tcp", std::string(kHeader) +
                       "   0: 00000000:46A1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 111 1\n"
                       "   1: 0100007F:46A1 0100007F:9000 01 00000000:00000000 00:00000000 00000000  1000 0 222 1\n"
                       "   2: 0100007F:46A2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 333 1\n");
  write("net/tcp6", std::string(kHeader) +
                        "   0: 0000000000000000FFFF00000100007F:46A1 00000000000000000000000000000000:0000 0A "
                        "00000000:00000000 00:00000000 00000000  1000 0 555 1\n");
  process(40, "socket:[444]", "x");
  // The length 31 keeps the embedded NULs that separate argv entries: 13 bytes for the program, 8
  // for the flag, 10 for the path.
  process(77, "socket:[555]", std::string("llama-server\0--model\0/m/x.gguf\0", 31));
  auto found = find_loopback_listener(18081, {}, dir.path());
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->pid, 77u);
  EXPECT_EQ((*found)->image, "/usr/bin/llama-server");
  EXPECT_EQ((*found)->command_line, (std::vector<std::string>{"llama-server", "--model", "/m/x.gguf"}));

  // 127.0.0.1:18082 listens, but no process of ours holds the socket.
  auto hidden = find_loopback_listener(18082, {}, dir.path());
  ASSERT_TRUE(hidden && *hidden);
  EXPECT_EQ((*hidden)->pid, 0u);
  EXPECT_TRUE((*hidden)->image.empty());

  auto none = find_loopback_listener(18083, {}, dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ProcFixture, MalformedOrMissingTable) {
  // The row stops after the state column, so the table cannot be parsed.
  write("net/tcp", std::string(kHeader) + "   0: 0100007F:46A1 00000000:0000 0A\n");
  auto bad = find_loopback_listener(18081, {}, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ListenerLookupError::Kind::TableUnreadable);
  std::filesystem::remove(dir.path() / "net" / "tcp");
  EXPECT_FALSE(find_loopback_listener(18081, {}, dir.path()));
}

}  // namespace
}  // namespace tolmak::platform
