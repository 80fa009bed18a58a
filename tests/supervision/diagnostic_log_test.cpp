/*
 * These tests cover how runtime output lines are turned into runtime_error tokens and logged.
 * Tokens go to logs/runtime-diagnostics.log as lines of a millisecond timestamp and the token, and
 * the log rotates into numbered files at 1 MiB. drain_runtime_output reads a pipe to its end and
 * logs a token for each line it classifies. The tests feed drains through drain_bytes, which
 * writes on its own thread, and compare logs through tokens_of, which strips the timestamps.
 * Further cases check a drain without a log path and two drains sharing one log.
 */
#include "supervision/diagnostic_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/support/temp_dir.hpp"

namespace tolmak::supervision {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a drain over a pipe fed with `bytes` (written from another thread,
// as the server would) and waits for it to end.
void drain_bytes(const std::optional<std::filesystem::path>& log, const std::string& bytes) {
  // The writer needs its own thread because a pipe buffers only a little; writing 10 MB here
  // before draining would block forever.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // A failed or zero write ends the loop instead of retrying.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  drain_runtime_output(log, platform::FileHandle(fds[0]));
  writer.join();
}

// The tokens of a log, without their time stamps.
std::vector<std::string> tokens_of(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// Matching ignores case. The more specific rules win over a plain "error": "CUDA error: out of
// memory" gives out_of_memory, not cuda. A mere mention such as "found 1 CUDA devices" gives
// nothing, and bytes that are not UTF-8 do not stop a match.
TEST(DiagnosticLog, ClassifierRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"CUDA error: out of memory", "runtime_error=out_of_memory"},
      {"ggml: failed to allocate buffer", "runtime_error=out_of_memory"},
      {"NOT ENOUGH MEMORY", "runtime_error=out_of_memory"},
      {"ggml_cuda_init: failed to initialize CUDA: no device", "runtime_error=cuda"},
      {"ggml_cuda_init: found 1 CUDA devices", nullptr},
      {"gguf_init_from_file: failed to read header", "runtime_error=gguf"},
      {"llama_model_load: error loading model: GGUF magic", "runtime_error=gguf"},
      {"common_chat_templates_init: Jinja template error", "runtime_error=chat_template"},
      {"error: invalid argument: --foo", "runtime_error=invalid_argument"},
      {"unknown option: invalid value", "runtime_error=invalid_argument"},
      {"Error", "runtime_error=unspecified"},
      {"load FAILED", "runtime_error=unspecified"},
      {"main: server is listening on http://127.0.0.1:18081", nullptr},
      {"", nullptr},
      {"\xff\xfe error \xc0", "runtime_error=unspecified"},
  };
  for (const auto& [line, token] : cases) {
    const auto got = classify_runtime_log_line(line);
    if (token == nullptr) {
      EXPECT_FALSE(got) << line;
    } else {
      // value_or turns a missing token into "(none)", so a mismatch prints readably.
      EXPECT_EQ(got.value_or("(none)"), token) << line;
    }
  }
}

TEST(DiagnosticLog, LogPathAndLineFormat) {
  platform::testing::TempDir dir;
  const auto log = runtime_diagnostics_log_path(dir.path());
  EXPECT_EQ(log, dir.path() / "logs" / "runtime-diagnostics.log");
  ManualClock clock;
  // 1700000000123 ms is written as-is; the pre-epoch time of -5 ms is written as 0.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  append_diagnostic_log(log, "runtime_error=cuda", clock);
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)));
  append_diagnostic_log(log, "runtime_error=gguf", clock);
  EXPECT_EQ(read_all(log), "1700000000123 runtime_error=cuda\n0 runtime_error=gguf\n");
}

TEST(DiagnosticLog, RotatesAtOneMebibyte) {
  // At 1048575 bytes, one under 1 MiB, the token is appended to the same file. At exactly 1048576
  // the files shift first: the log becomes .1, .1 becomes .2 and .2 becomes .3, and a fresh log
  // gets the token.
  for (const std::uint64_t size : {std::uint64_t{1048575}, std::uint64_t{1048576}}) {
    platform::testing::TempDir dir;
    const auto log = runtime_diagnostics_log_path(dir.path());
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log, std::ios::binary) << std::string(size, 'x');
    std::ofstream(log.string() + ".1") << "one";
    std::ofstream(log.string() + ".2") << "two";
    std::ofstream(log.string() + ".3") << "three";
    append_diagnostic_log(log, "runtime_error=cuda");
    if (size < 1048576) {
      EXPECT_EQ(read_all(log).substr(0, size), std::string(size, 'x'));
      EXPECT_EQ(tokens_of(read_all(log).substr(size)), std::vector<std::string>{"runtime_error=cuda"});
      EXPECT_EQ(read_all(log.string() + ".1"), "one");
    } else {
      EXPECT_EQ(tokens_of(read_all(log)), std::vector<std::string>{"runtime_error=cuda"});
      EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), size);
      EXPECT_EQ(read_all(log.string() + ".2"), "one");
      EXPECT_EQ(read_all(log.string() + ".3"), "two");
    }
  }
}

TEST(DiagnosticLog, DrainKeepsReadingPastBadBytesAndHugeLines) {
  platform::testing::TempDir dir;
  const auto log = runtime_diagnostics_log_path(dir.path());
  // "loading model" matches no rule and is expected to leave no token.
  std::string input = "loading model\r\n";
  input += "\xff\xfe garbage \xc3\n";                     // not UTF-8, no rule
  input += "CUDA error: out of memory\r\n";               // CR LF stripped
  input += std::string(10u << 20, 'y') + " error at the far end\n";  // 10 MB: only the first 64 KiB count
  input += "gguf: failed to load";                        // last line without LF
  drain_bytes(log, input);
  // The 10 MB line's "error" lies past the first 64 KiB, so it adds nothing, while the last line
  // still counts at end of file without a newline.
  EXPECT_EQ(tokens_of(read_all(log)), (std::vector<std::string>{"runtime_error=out_of_memory", "runtime_error=gguf"}));
}

TEST(DiagnosticLog, WithoutLogPathNothingIsWritten) {
  platform::testing::TempDir dir;
  drain_bytes(std::nullopt, "error: invalid argument: --foo\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Two drains on separate pipes append 2000 lines each to one log. Every line must come out whole:
// "CUDA failed" gives cuda and "an error" gives unspecified, so any other text means two writes
// were interleaved.
TEST(DiagnosticLog, TwoDrainsAtOnceWriteWholeLines) {
  platform::testing::TempDir dir;
  const auto log = runtime_diagnostics_log_path(dir.path());
  std::string out_lines, err_lines;
  for (int i = 0; i < 2000; ++i) {
    out_lines += "CUDA failed\n";
    err_lines += "an error\n";
  }
  std::thread a([&] { drain_bytes(log, out_lines); });
  std::thread b([&] { drain_bytes(log, err_lines); });
  a.join();
  b.join();
  std::size_t cuda = 0, unspecified = 0;
  for (const std::string& token : tokens_of(read_all(log))) {
    if (token == "runtime_error=cuda") ++cuda;
    else if (token == "runtime_error=unspecified") ++unspecified;
    else ADD_FAILURE() << "torn line: " << token;
  }
  EXPECT_EQ(cuda, 2000u);
  EXPECT_EQ(unspecified, 2000u);
}

}  // namespace
}  // namespace tolmak::supervision
