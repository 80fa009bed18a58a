// The protected gateway's authentication: the presented key from the
// Authorization / x-api-key headers, its verification against the key store
// inside the gateway's lock and the configuration transaction, and the 401 /
// 503 answers. A presented key only ever lives in a SecureBuffer.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "common/secure_buffer.hpp"
#include "config/configuration_paths.hpp"
#include "config/settings_records.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/gateway_response.hpp"
#include "net/http_server.hpp"

namespace tolmak::gateway {

enum class AuthOutcome {
  rejected,     // answered 401
  unavailable,  // answered 503
  accepted,
};

inline constexpr std::size_t kMaxApiKeyBytes = 512;
inline constexpr std::string_view kKeyRequiredMessage = "A valid local API key is required.";
inline constexpr std::string_view kAuthUnavailableMessage = "Local gateway authentication is temporarily unavailable.";

// A copy of `bytes` when they are 1 to 512 token characters; nothing (and
// no allocation) otherwise.
std::optional<SecureBuffer> parse_api_key_token(std::string_view bytes);

// The presented key of a request: the Authorization header (exactly "Bearer "
// or "bearer " then a token), then x-api-key (a token); either repeated, a
// malformed one, neither, or two differing keys: rejected.
std::expected<SecureBuffer, AuthOutcome> presented_api_key(std::span<const net::HeaderField> headers);

// Looks the key up in the settings inside the context's lock and the
// configuration transaction mutex; on a match stamps and saves its last use.
AuthOutcome verify_presented_key(GatewayAuthContext& context, const SecureBuffer& key);

// Both steps; an accepted key is remembered in the context's AcceptedKeys.
// The presented key is zeroed before this returns.
AuthOutcome authenticate_request(GatewayAuthContext& context, std::span<const net::HeaderField> headers);

// Sets the key's `lastUsedAt` to the current time in decimal Unix
// milliseconds and, only when that succeeds, saves the settings (a failed
// save is ignored). Called inside the transaction.
void stamp_and_save_key_use(const config::ConfigurationPaths& paths, config::LocalConfiguration& configuration,
                            std::string_view key_id, const Clock& clock);

// The 401 / 503 answer of a rejected / unavailable request.
net::ServerResponse auth_failure_response(AuthOutcome outcome, Face face);

}  // namespace tolmak::gateway
