// Heap use of the stream translator, counted by replacing the global
// allocation functions of this test program: the peak of live bytes while one
// very long upstream line is translated, and the allocations a token-sized
// chunk costs once a stream is under way.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/byte_reader.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/sse_translating_body.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};

void* counted_allocation(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void counted_release(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace tolmak::gateway {
namespace {

// An upstream body made of `head`, `count` copies of `unit` and `tail`,
// generated as it is read so that the test itself holds none of it.
class RepeatingReader final : public ByteReader {
 public:
  RepeatingReader(std::string head, std::string unit, std::size_t count, std::string tail)
      : head_(std::move(head)), unit_(std::move(unit)), count_(count), tail_(std::move(tail)) {}

  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override {
    std::size_t n = 0;
    while (n < buffer.size()) {
      const std::string* part = current();
      if (part == nullptr) break;
      const std::size_t take = std::min(buffer.size() - n, part->size() - offset_);
      std::memcpy(buffer.data() + n, part->data() + offset_, take);
      n += take;
      offset_ += take;
      if (offset_ == part->size()) advance();
    }
    return n;
  }

 private:
  const std::string* current() const {
    if (stage_ == 0) return &head_;
    if (stage_ == 1) return done_units_ < count_ ? &unit_ : nullptr;
    if (stage_ == 2) return &tail_;
    return nullptr;
  }
  void advance() {
    offset_ = 0;
    if (stage_ == 1 && ++done_units_ < count_) return;
    ++stage_;
    if (stage_ == 1 && count_ == 0) ++stage_;
  }

  std::string head_, unit_;
  std::size_t count_;
  std::string tail_;
  int stage_ = 0;
  std::size_t done_units_ = 0;
  std::size_t offset_ = 0;
};

// Reads the whole body in 16 KiB pieces, as the transport does, keeping only
// the size and the last bytes.
struct Pulled {
  std::size_t size = 0;
  std::string last;
  bool failed = false;
};
Pulled pull(ByteReader& body) {
  Pulled out;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) {
      out.failed = true;
      return out;
    }
    if (*n == 0) return out;
    out.size += *n;
    out.last.assign(buffer.data(), *n);
  }
}

// One upstream line of about 4 MiB whose text either needs no escaping or is
// half escapes (decoded shorter, written longer than the decoded text):
// at no time may the translator hold more than 2.5 times the line.
TEST(SseTranslatingBodyMemoryTest, ALongLinePeaksBelowTwoAndAHalfTimesItsSize) {
  struct Case {
    const char* name;
    std::string unit;  // as it appears inside the JSON string of the line
  };
  const std::vector<Case> cases = {{"plain text", "wwwwwwww"}, {"text with escapes", "a\\nb\\\"c\\t"}};
  const std::string head = "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
  const std::string tail = "\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = (4u << 20) / c.unit.size();
    const std::size_t line = head.size() + c.unit.size() * count + tail.size();
    const std::size_t before = g_live.load();
    g_peak.store(before);
    {
      SseTranslatingBody body(LimitedUpstreamBody(std::make_unique<RepeatingReader>(head, c.unit, count, tail),
                                                  kUpstreamStreamLimit),
                              "tolmak3.8-27b");
      const Pulled out = pull(body);
      ASSERT_FALSE(out.failed);
      EXPECT_GT(out.size, c.unit.size() * count);
      EXPECT_TRUE(out.last.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
    }
    const std::size_t peak = g_peak.load() - before;
    EXPECT_LE(peak, line * 5 / 2) << "peak " << peak << " bytes for a line of " << line;
  }
}

// Once a stream is under way, a token-sized chunk is read and written without
// building values: fewer than one allocation per twenty chunks.
TEST(SseTranslatingBodyMemoryTest, TokenChunksAllocateAlmostNothing) {
  const std::string head =
      "data: {\"id\":\"chatcmpl-4f2c9a7e0b1d4c3e8f6a5b4c3d2e1f0a\",\"object\":\"chat.completion.chunk\","
      "\"created\":1735000000,\"model\":\"tolmak3.8-27b\",\"choices\":[{\"index\":0,\"delta\":{\"role\":"
      "\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n";
  const std::string unit =
      "data: {\"id\":\"chatcmpl-4f2c9a7e0b1d4c3e8f6a5b4c3d2e1f0a\",\"object\":\"chat.completion.chunk\","
      "\"created\":1735000000,\"model\":\"tolmak3.8-27b\",\"system_fingerprint\":\"b10448-cuda\","
      "\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\\n\"},\"finish_reason\":null}]}\n\n";
  constexpr std::size_t kChunks = 2000;
  SseTranslatingBody body(
      LimitedUpstreamBody(std::make_unique<RepeatingReader>(head, unit, kChunks, "data: [DONE]\n\n"),
                          kUpstreamStreamLimit),
      "tolmak3.8-27b");
  std::vector<char> buffer(16 * 1024);
  // The first chunks set up the message and the text block.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(body.read(buffer));
  const std::size_t before = g_allocations.load();
  const Pulled rest = pull(body);
  ASSERT_FALSE(rest.failed);
  EXPECT_LE(g_allocations.load() - before, kChunks / 20);
}

}  // namespace
}  // namespace tolmak::gateway
