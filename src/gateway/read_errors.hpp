// Messages of the read errors raised by the gateway's body readers. A read
// error ends a body abnormally: once a response head has gone out, the
// transport must abort the connection rather than end the body cleanly.
#pragma once

#include <string_view>

namespace tolmak::gateway {

inline constexpr std::string_view kUpstreamLimitExceeded = "upstream response exceeded gateway limit";
inline constexpr std::string_view kSseEndedBeforeDone = "upstream SSE ended before [DONE]";
inline constexpr std::string_view kInvalidSseEvent = "invalid upstream SSE event";
inline constexpr std::string_view kSseLineNotUtf8 = "upstream SSE line is not valid UTF-8";
inline constexpr std::string_view kUnexpectedEnd = "body ended before the buffer was filled";

}  // namespace tolmak::gateway
