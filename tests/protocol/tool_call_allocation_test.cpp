// Allocation size while validating a hostile tool-call list: the validator must
// not size its result by the input before an element has passed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/openai_response.hpp"
#include "support/protocol_test_support.hpp"

namespace {

// The largest single allocation made on this thread while `watching`.
thread_local bool watching = false;
thread_local std::size_t largest = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (watching && size > largest) largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ 12 cannot tell that these pair with the malloc-based operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tolmak::protocol {
namespace {

TEST(ToolCallListAllocationTest, ABadFirstElementOfAHugeListAllocatesLittle) {
  // 200,000 numbers: the JSON is ~400 KB, a result sized by it would be ~25 MB.
  std::string text = "[";
  for (int i = 0; i < 200'000; ++i) text += i == 0 ? "1" : ",1";
  text += "]";
  const json::Value list = test::parse_json(text);

  watching = true;
  largest = 0;
  auto calls = optional_tool_call_list(&list, "$.choices[0].message.tool_calls");
  watching = false;

  ASSERT_FALSE(calls.has_value());
  EXPECT_EQ(calls.error(), new_validation_issue("invalid_type", "$.choices[0].message.tool_calls[0]",
                                                "expected a JSON object"));
  EXPECT_LT(largest, std::size_t{64 * 1024});
}

}  // namespace
}  // namespace tolmak::protocol
