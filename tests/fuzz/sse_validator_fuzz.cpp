// Feeds arbitrary bytes to the chat stream validator as a whole body. Any
// input must end in a summary or one issue: no crash, no hang, no unbounded
// recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/sse_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto summary = tolmak::protocol::validate_sse_stream(body);
  if (summary) {
    // The summary's flags must follow from its events.
    if (summary->events.empty() && (summary->has_content_delta || summary->has_tool_call_delta || summary->usage)) {
      __builtin_trap();
    }
  } else if (summary.error().code.empty() || summary.error().path.empty() || summary.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
