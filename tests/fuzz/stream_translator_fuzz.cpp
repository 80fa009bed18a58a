// Fuzzes the stream translator: the input (after two control bytes) is the
// runtime's SSE body, delivered in upstream reads of a chosen size and pulled
// by the client in reads of a chosen size. Checks that it never crashes or
// hangs, that the client's read size never changes the bytes or the outcome,
// that a clean end always closes the message, and that an ended or failed
// body stays so.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/sse_translating_body.hpp"

namespace {

using tolmak::ByteReader;
using tolmak::ReadError;

class ChunkedReader final : public ByteReader {
 public:
  ChunkedReader(std::string_view bytes, std::size_t max_read) : bytes_(bytes), max_read_(max_read) {}
  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), bytes_.size(), max_read_});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t max_read_;
};

struct Outcome {
  std::string bytes;
  std::optional<std::string> error;
};

Outcome run(std::string_view upstream, std::size_t upstream_read, std::size_t client_read, std::uint64_t budget) {
  tolmak::gateway::SseTranslatingBody body(
      tolmak::gateway::LimitedUpstreamBody(std::make_unique<ChunkedReader>(upstream, upstream_read), budget),
      "tolmak3.8-27b");
  Outcome out;
  std::vector<char> buffer(client_read);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) {
      out.error = n.error().message;
      auto again = body.read(buffer);
      if (again) __builtin_trap();  // a failed body stays failed
      return out;
    }
    if (*n == 0) {
      auto again = body.read(buffer);
      if (!again || *again != 0) __builtin_trap();  // an ended body stays ended
      return out;
    }
    if (*n > buffer.size()) __builtin_trap();
    out.bytes.append(buffer.data(), *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t upstream_read = 1 + data[0] % 64;
  const std::size_t client_read = 1 + data[1] % 32;
  const std::string_view upstream(reinterpret_cast<const char*>(data + 2), size - 2);
  // A budget just under the body now and then exercises the limit path.
  const std::uint64_t budget = (data[0] & 0x80) != 0 && !upstream.empty() ? upstream.size() - 1
                                                                          : tolmak::gateway::kUpstreamStreamLimit;

  const Outcome small = run(upstream, upstream_read, client_read, budget);
  const Outcome large = run(upstream, upstream.size() + 1, 8192, budget);
  if (small.bytes != large.bytes || small.error != large.error) __builtin_trap();

  constexpr std::string_view kStart = "event: message_start\n";
  constexpr std::string_view kStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  if (!small.error && !(small.bytes.starts_with(kStart) && small.bytes.ends_with(kStop))) __builtin_trap();
  return 0;
}
