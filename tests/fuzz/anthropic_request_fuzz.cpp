// Feeds arbitrary bytes to the Anthropic request validator and translator
// (and, on the same value, the plain answer translator). The first byte
// selects the two header flags; the rest is the request body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "gateway/anthropic_request_validator.hpp"
#include "gateway/request_translation.hpp"
#include "gateway/response_translation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolmak;
  if (size == 0) return 0;
  const bool x_api_key = (data[0] & 0x01) != 0;
  const bool anthropic_version = (data[0] & 0x02) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto body = json::parse(text);
  if (!body) return 0;

  const bool valid = gateway::validate_anthropic_request(*body, x_api_key, anthropic_version).has_value();
  auto translated = gateway::translate_anthropic_request(*body, x_api_key, anthropic_version);
  // The translation runs the validator first, so it never accepts what the validator refuses.
  if (translated && !valid) __builtin_trap();
  if (translated) {
    const std::string out = json::dump_compact(*translated);
    if (out.empty()) __builtin_trap();
  }

  auto answer = gateway::translate_openai_response(*body, "tolmak3.8-27b");
  if (answer) (void)json::dump_compact(*answer);
  return 0;
}
