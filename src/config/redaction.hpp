// Removes secret values from a text before it is shown or logged: values
// after known key and flag names, bearer tokens, and tokens with well-known
// service prefixes each become "[REDACTED]" (overlapping or touching ones
// once); every other byte is copied. Pure; never fails.
#pragma once

#include <string>
#include <string_view>

namespace tolmak::config {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_secrets(std::string_view text);

}  // namespace tolmak::config
