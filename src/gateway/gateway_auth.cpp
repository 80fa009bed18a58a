#include "gateway/gateway_auth.hpp"

#include <chrono>

#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "config/api_key_auth.hpp"
#include "config/api_key_operations.hpp"
#include "config/settings_store.hpp"
#include "config/transaction_mutex.hpp"

namespace tolmak::gateway {
namespace {

// The value of the only header named `name`; nullopt when absent; rejected
// when it appears more than once.
std::expected<std::optional<std::string_view>, AuthOutcome> single_header(std::span<const net::HeaderField> headers,
                                                                          std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& header : headers) {
    if (!text::equals_ignoring_ascii_case(header.name, name)) continue;
    if (found) return std::unexpected(AuthOutcome::rejected);
    found = header.value;
  }
  return found;
}

}  // namespace

std::optional<SecureBuffer> parse_api_key_token(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxApiKeyBytes) return std::nullopt;
  for (unsigned char c : bytes)
    if (!text::is_token_char(c)) return std::nullopt;
  return SecureBuffer::copy_of(bytes);
}

std::expected<SecureBuffer, AuthOutcome> presented_api_key(std::span<const net::HeaderField> headers) {
  auto authorization = single_header(headers, "Authorization");
  if (!authorization) return std::unexpected(authorization.error());
  std::optional<SecureBuffer> bearer;
  if (*authorization) {
    const std::string_view value = **authorization;
    if (value.size() < 7 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) {
      return std::unexpected(AuthOutcome::rejected);
    }
    bearer = parse_api_key_token(value.substr(7));
    if (!bearer) return std::unexpected(AuthOutcome::rejected);
  }
  auto x_api_key = single_header(headers, "x-api-key");
  if (!x_api_key) return std::unexpected(x_api_key.error());
  std::optional<SecureBuffer> plain;
  if (*x_api_key) {
    plain = parse_api_key_token(**x_api_key);
    if (!plain) return std::unexpected(AuthOutcome::rejected);
  }
  if (bearer && plain) {
    // Both present: they must carry the same key (no early exit); the
    // x-api-key copy is zeroed as it goes out of scope either way.
    if (!constant_time_equal(bearer->bytes(), plain->bytes())) return std::unexpected(AuthOutcome::rejected);
    return std::move(*bearer);
  }
  if (bearer) return std::move(*bearer);
  if (plain) return std::move(*plain);
  return std::unexpected(AuthOutcome::rejected);
}

void stamp_and_save_key_use(const config::ConfigurationPaths& paths, config::LocalConfiguration& configuration,
                            std::string_view key_id, const Clock& clock) {
  if (!config::mark_api_key_used(configuration, key_id, config::unix_millis_text(unix_millis(clock)))) return;
  // The file was read under these same locks: write it without reading it again.
  (void)config::save_configuration_after_read(paths, configuration);
}

AuthOutcome verify_presented_key(GatewayAuthContext& context, const SecureBuffer& key) {
  if (!context.access.keys) return AuthOutcome::unavailable;
  // Fetched before any lock: the keyring may take its time. A missing or
  // failed key only matters when a usable key has to be unprotected.
  const config::MasterKey master_key = config::master_key_for_unprotect(*context.access.keys);
  auto lock = context.lock.lock();
  if (!lock) return AuthOutcome::unavailable;
  auto mutex = config::acquire_configuration_transaction_mutex(context.access.transaction_mutex);
  if (!mutex) return AuthOutcome::unavailable;
  auto configuration = config::read_configuration(context.paths);
  if (!configuration) return AuthOutcome::unavailable;
  auto id = config::find_api_key_by_secret(*configuration, key.bytes(), master_key);
  if (!id) return AuthOutcome::unavailable;
  if (!*id) return AuthOutcome::rejected;
  stamp_and_save_key_use(context.paths, *configuration, **id, *context.access.clock);
  return AuthOutcome::accepted;
  // Released in reverse order: the configuration, the named mutex, the lock.
}

AuthOutcome authenticate_request(GatewayAuthContext& context, std::span<const net::HeaderField> headers) {
  auto key = presented_api_key(headers);
  if (!key) return key.error();
  const AuthOutcome outcome = verify_presented_key(context, *key);
  if (outcome == AuthOutcome::accepted) context.accepted.remember(*key);
  return outcome;
}

net::ServerResponse auth_failure_response(AuthOutcome outcome, Face face) {
  const bool rejected = outcome == AuthOutcome::rejected;
  return error_body_response(rejected ? 401 : 503,
                             shaped_error_body(face, "invalid_api_key",
                                               rejected ? kKeyRequiredMessage : kAuthUnavailableMessage,
                                               "authentication_error"));
}

}  // namespace tolmak::gateway
