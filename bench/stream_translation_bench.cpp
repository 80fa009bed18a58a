// Throughput of the stream translator: MB/s of upstream OpenAI SSE turned into
// Anthropic events, pulled by a client with 16 KiB reads. Prints figures only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gateway/bytes_reader.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/sse_translating_body.hpp"

namespace {

using tolmak::gateway::BytesReader;
using tolmak::gateway::LimitedUpstreamBody;
using tolmak::gateway::SseTranslatingBody;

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

void run(const char* label, std::size_t piece, std::size_t total, int rounds) {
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
  std::printf("%-40s %8.1f MB/s upstream  (%.1f MB in %.3f s, %.1f MB of events)\n", label, mb / seconds, mb,
              seconds, static_cast<double>(out_bytes) / 1e6);
}

}  // namespace

int main() {
  std::printf("stream translation throughput (target >= 100 MB/s)\n");
  run("token-sized chunks (4-byte content)", 4, 16 << 20, 3);
  run("token-sized chunks (16-byte content)", 16, 16 << 20, 3);
  run("large chunks (64 KiB content)", 64 * 1024, 16 << 20, 3);
  run("large chunks (1 MiB content)", 1024 * 1024, 16 << 20, 3);
  return 0;
}
