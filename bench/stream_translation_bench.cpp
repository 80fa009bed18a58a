// The stream translator: its peak memory for one very long upstream line,
// and its throughput in MB/s of upstream OpenAI SSE turned into Anthropic
// events, pulled by a client with 16 KiB reads. Prints figures beside their
// targets; asserts nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway/body_reading.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/sse_translating_body.hpp"

namespace {

using tolmak::ByteReader;
using tolmak::ReadError;
using tolmak::gateway::BytesReader;
using tolmak::gateway::LimitedUpstreamBody;
using tolmak::gateway::SseTranslatingBody;

// One data line whose content is `size` bytes of 'w', then "[DONE]",
// generated as it is read so that the benchmark holds none of it.
class LongLineReader final : public ByteReader {
 public:
  explicit LongLineReader(std::size_t size)
      : head_("data: {\"id\":\"chatcmpl-1\",\"model\":\"tolmak3.8-27b\",\"choices\":[{\"index\":0,"
              "\"delta\":{\"content\":\""),
        tail_("\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"),
        size_(size) {}

  std::size_t line_size() const { return head_.size() + size_ + tail_.find('\n') + 1; }

  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    std::size_t n = 0;
    auto copy = [&](const std::string& part, std::size_t start) {
      const std::size_t take = std::min(buffer.size() - n, part.size() - start);
      std::memcpy(buffer.data() + n, part.data() + start, take);
      n += take;
      position_ += take;
    };
    if (position_ < head_.size()) copy(head_, position_);
    if (position_ >= head_.size() && position_ < head_.size() + size_) {
      const std::size_t take = std::min(buffer.size() - n, head_.size() + size_ - position_);
      std::memset(buffer.data() + n, 'w', take);
      n += take;
      position_ += take;
    }
    if (position_ >= head_.size() + size_ && position_ < head_.size() + size_ + tail_.size()) {
      copy(tail_, position_ - head_.size() - size_);
    }
    return n;
  }

 private:
  std::string head_, tail_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A kB figure of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Translates one line of about `content` bytes in a child process and prints
// the child's peak resident memory above what it held before.
void peak_memory(std::size_t content) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak at the current size
    const std::size_t before = status_bytes("VmRSS");
    auto reader = std::make_unique<LongLineReader>(content);
    const double line = static_cast<double>(reader->line_size());
    SseTranslatingBody body(LimitedUpstreamBody(std::move(reader), tolmak::gateway::kUpstreamStreamLimit),
                            "tolmak3.8-27b");
    std::vector<char> buffer(16384);
    for (;;) {
      auto n = body.read(buffer);
      if (!n) {
        std::printf("long line: read failed: %s\n", n.error().message.c_str());
        _exit(1);
      }
      if (*n == 0) break;
    }
    const double peak = static_cast<double>(status_bytes("VmHWM") - before);
    std::printf("%-40s %8.1f MB peak for a %.1f MB line = %.2fx  (target <= 2.5x)\n", "memory, one long line",
                peak / 1e6, line / 1e6, peak / line);
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

std::string chunk_line(std::string_view content) {
  return "data: {\"id\":\"chatcmpl-8f3a\",\"object\":\"chat.completion.chunk\",\"created\":1735000000,"
         "\"model\":\"tolmak3.8-27b\",\"system_fingerprint\":\"b10448\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
         std::string(content) + "\"},\"finish_reason\":null}]}\n\n";
}

// About `size` bytes of upstream SSE whose content pieces are `piece` long.
std::string make_stream(std::size_t size, std::size_t piece) {
  std::string upstream;
  const std::string content = std::string(piece, 'w');
  const std::string line = chunk_line(content);
  upstream.reserve(size + line.size() + 256);
  while (upstream.size() < size) upstream += line;
  upstream +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":2000,\"total_tokens\":2100}}\n\ndata: [DONE]\n\n";
  return upstream;
}

void run(const char* label, std::size_t piece, std::size_t total, int rounds, bool token_sized) {
  const std::string upstream = make_stream(total, piece);
  std::vector<char> buffer(16384);
  std::size_t out_bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    SseTranslatingBody body(LimitedUpstreamBody(std::make_unique<BytesReader>(upstream), 1ull << 40), "tolmak3.8-27b");
    for (;;) {
      auto n = body.read(buffer);
      if (!n) {
        std::printf("%s: read failed: %s\n", label, n.error().message.c_str());
        return;
      }
      if (*n == 0) break;
      out_bytes += *n;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mb = static_cast<double>(upstream.size()) * rounds / 1e6;
  std::printf("%-40s %8.1f MB/s upstream  (%.1f MB in %.3f s, %.1f MB of events)%s\n", label, mb / seconds, mb,
              seconds, static_cast<double>(out_bytes) / 1e6, token_sized ? "  (target >= 200 MB/s)" : "");
}

}  // namespace

int main() {
  std::printf("stream translation\n");
  peak_memory(31'000'000);
  run("token-sized chunks (4-byte content)", 4, 16 << 20, 3, true);
  run("token-sized chunks (16-byte content)", 16, 16 << 20, 3, true);
  run("large chunks (64 KiB content)", 64 * 1024, 16 << 20, 3, false);
  run("large chunks (1 MiB content)", 1024 * 1024, 16 << 20, 3, false);
  return 0;
}
