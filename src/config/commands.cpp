/*
 * Implements the configuration commands as bodies run by run_guarded, which refuses incompatible
 * machines, turns exceptions into StorageUnavailable and converts error kinds to user text. Most
 * commands hand a change lambda to snapshot_transaction. It opens a transaction, lets the lambda
 * edit the configuration and say whether to save, then answers a snapshot of the result. The two
 * commands that need the master key fetch it before the transaction takes its locks. The bundle
 * command also leaves the transaction before it reaches the clipboard. SchemaError kinds from the
 * operations are mapped down to the coarser ConfigurationApiError values the user sees.
 */
#include "config/commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "config/api_key_operations.hpp"
#include "config/configuration_api_error.hpp"
#include "config/key_bundle.hpp"
#include "config/master_key.hpp"
#include "config/settings_store.hpp"
#include "config/settings_validation.hpp"
#include "config/snapshot.hpp"
#include "config/transaction.hpp"

namespace tolmak::config {
namespace {

// Upper bound on tries when a newly drawn key id collides with an existing one; reaching it
// reports RandomUnavailable.
constexpr int kMaxKeyAttempts = 8;

using Outcome = std::expected<json::Ordered, ConfigurationApiError>;

// The guard, then the body; an error kind becomes its redacted text. An
// exception escaping the body has already broken the in-process lock on its
// way out (later commands answer StorageUnavailable); it ends here.
template <typename Body>
CommandResult run_guarded(const Compatibility& compatibility, Body&& body) {
  if (compatibility.incompatible) return std::unexpected(std::string(kIncompatibleMachineText));
  // Starts as StorageUnavailable and is overwritten by the body's outcome; the catch sets it back
  // for any exception type.
  Outcome outcome = std::unexpected(ConfigurationApiError::StorageUnavailable);
  try {
    outcome = body();
  } catch (...) {
    outcome = std::unexpected(ConfigurationApiError::StorageUnavailable);
  }
  // Only error kinds travel this far; configuration_error_text gives the text that is answered.
  if (!outcome) return std::unexpected(configuration_error_text(outcome.error()));
  return std::move(*outcome);
}

// Runs `change` inside a transaction; saves when it asks to; answers the snapshot.
template <typename Change>
Outcome snapshot_transaction(ConfigurationRuntimeState& state, const ConfigurationServices& services, Change&& change) {
  // A failed begin returns its error before change runs, so nothing is touched.
  auto tx = ConfigurationTransaction::begin(state, services);
  if (!tx) return std::unexpected(tx.error());
  // The change returns true to save, false to answer without saving, or an error, which returns
  // before any save.
  std::expected<bool, ConfigurationApiError> save = change(tx->configuration());
  if (!save) return std::unexpected(save.error());
  if (*save) {
    // A save failure answers its error in place of the snapshot, even though the change already
    // succeeded in memory.
    if (auto saved = tx->save(); !saved) return std::unexpected(saved.error());
  }
  // The snapshot is built while tx is still alive, from the configuration as the change left it.
  return build_configuration_snapshot(tx->configuration());
}

template <typename Change>
CommandResult run_snapshot_command(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                   const ConfigurationServices& services, Change&& change) {
  // Captures by reference; run_guarded calls the lambda at once, so the captured arguments outlive
  // it.
  return run_guarded(compatibility, [&]() -> Outcome { return snapshot_transaction(state, services, change); });
}

// The key that protects a new secret, fetched (or made) before the
// transaction takes its locks. Whether protected secrets exist is read
// without the transaction, only when the keyring holds no key; that read is
// safe because the settings file is only ever replaced whole.
MasterKey master_key_for_new_secret(const ConfigurationServices& services) {
  return master_key_for_protect(*services.keys, [&] {
    auto paths = services.resolve_paths();
    if (!paths) return true;  // unknown: never risk making a key
    auto configuration = read_configuration(*paths);
    // A failed read counts as existing secrets, just like unresolved paths; only a readable file
    // with no keys answers false.
    return !configuration || !configuration->api_keys.empty();
  });
}

}  // namespace

CommandResult get_local_configuration(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                      const ConfigurationServices& services) {
  return run_snapshot_command(state, compatibility, services,
                              [](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
                                // Saves only when a label was renamed; an unchanged configuration
                                // is answered without a write.
                                return deduplicate_api_key_labels(c);
                              });
}

CommandResult save_local_connection(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                    const ConfigurationServices& services, ConnectionConfig connection) {
  return run_snapshot_command(state, compatibility, services,
                              [&](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
                                // Every upsert refusal, an unknown key reference included, becomes
                                // InvalidConnection.
                                if (!upsert_connection(c, std::move(connection))) {
                                  return std::unexpected(ConfigurationApiError::InvalidConnection);
                                }
                                return true;
                              });
}

CommandResult remove_local_connection(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                      const ConfigurationServices& services, std::string_view id) {
  return run_snapshot_command(state, compatibility, services,
                              [&](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
                                // The id is checked inside the transaction, so an invalid id still
                                // costs a begin but never a save.
                                if (!is_valid_identifier(id)) {
                                  return std::unexpected(ConfigurationApiError::InvalidConnectionId);
                                }
                                remove_connections_by_id(c, id);
                                return true;  // saved also when nothing was removed
                              });
}

CommandResult generate_local_api_key(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                     const ConfigurationServices& services, std::string_view label) {
  return run_guarded(compatibility, [&]() -> Outcome {
    // Fetched once for all attempts; the same key protects whichever secret is finally stored.
    const MasterKey key = master_key_for_new_secret(services);  // no keyring call under the locks
    auto add_key = [&](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
      // Each attempt draws a new id and a new secret; only a duplicate id leads to another try.
      for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
        unsigned char id_bytes[kKeyIdRandomBytes];
        if (!services.random->fill(id_bytes)) return std::unexpected(ConfigurationApiError::RandomUnavailable);
        // 12 random bytes give 24 hex digits, so an id is "key-" plus 24 lower-case hex digits, 28
        // characters in all.
        std::string id = std::string(kKeyIdPrefix) + hex_encode_lower(id_bytes);

        // Sized for the 4-byte prefix plus 64 hex digits from 32 random bytes, 68 in all, so the
        // hex writer fills the subspan after the prefix exactly.
        SecureBuffer secret(kSecretLength);
        {
          SecureBuffer secret_bytes(kSecretRandomBytes);
          if (!services.random->fill(secret_bytes.bytes())) {
            return std::unexpected(ConfigurationApiError::RandomUnavailable);
          }
          std::copy(kSecretPrefix.begin(), kSecretPrefix.end(), secret.data());
          text::hex_encode_lower_into(secret_bytes.bytes(), secret.bytes().subspan(kSecretPrefix.size()));
        }  // the random bytes are zeroed here

        // The label is copied on each attempt because create_api_key_record takes it by value. The
        // returned secret copy is never read, so the answered snapshot cannot hold it.
        auto created = create_api_key_record(c, std::move(id), std::string(label), secret.bytes(), key);
        // `secret` and the returned copy are zeroed as they go out of scope.
        if (created) return true;
        // DuplicateApiKeyId retries; a label clash has its own answer; invalid labels and
        // protection failures share one answer.
        switch (created.error().kind) {
          case SchemaErrorKind::DuplicateApiKeyId: continue;
          case SchemaErrorKind::DuplicateApiKeyLabel:
            return std::unexpected(ConfigurationApiError::DuplicateKeyLabel);
          default: return std::unexpected(ConfigurationApiError::InvalidKeyLabelOrProtection);
        }
      }
      // Reached only after eight id collisions in a row.
      return std::unexpected(ConfigurationApiError::RandomUnavailable);
    };
    return snapshot_transaction(state, services, add_key);
  });
}

CommandResult set_local_api_key_enabled(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                        const ConfigurationServices& services, std::string_view id, bool enabled) {
  return run_snapshot_command(state, compatibility, services,
                              [&](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
                                // An invalid id and a missing key give the same answer,
                                // KeyUnavailable.
                                if (!is_valid_identifier(id)) return std::unexpected(ConfigurationApiError::KeyUnavailable);
                                EncryptedApiKeyRecord* key = first_with_id(c.api_keys, id);
                                // A revoked key may be disabled but never re-enabled; setting the
                                // value a key already has still saves.
                                if (key == nullptr || (enabled && key->revokedAt)) {
                                  return std::unexpected(ConfigurationApiError::KeyUnavailable);
                                }
                                key->enabled = enabled;
                                return true;
                              });
}

CommandResult revoke_local_api_key(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                   const ConfigurationServices& services, std::string_view id) {
  return run_snapshot_command(state, compatibility, services,
                              [&](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
                                // Revocation is stamped in whole Unix seconds from services.clock.
                                std::string now = unix_seconds_text(unix_millis(*services.clock));
                                // Every refusal, an invalid id or timestamp included, becomes
                                // KeyUnavailable.
                                if (!revoke_api_key_record(c, id, std::move(now))) {
                                  return std::unexpected(ConfigurationApiError::KeyUnavailable);
                                }
                                return true;
                              });
}

CommandResult delete_local_api_key(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                   const ConfigurationServices& services, std::string_view id) {
  return run_snapshot_command(state, compatibility, services,
                              [&](LocalConfiguration& c) -> std::expected<bool, ConfigurationApiError> {
                                auto deleted = delete_api_key_record(c, id);
                                if (!deleted) {
                                  // Only ApiKeyInUse keeps its own meaning; an invalid id and an
                                  // unknown id both become KeyUnavailable.
                                  return std::unexpected(deleted.error().kind == SchemaErrorKind::ApiKeyInUse
                                                             ? ConfigurationApiError::KeyInUse
                                                             : ConfigurationApiError::KeyUnavailable);
                                }
                                return true;
                              });
}

CommandResult copy_local_api_key_bundle(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                        const ConfigurationServices& services, std::string_view id) {
  return run_guarded(compatibility, [&]() -> Outcome {
    const MasterKey key = master_key_for_unprotect(*services.keys);  // no keyring call under the locks
    // Carries the plaintext out of the transaction's scope in a zeroing buffer, so the locks can
    // end before the clipboard is used.
    std::optional<SecureBuffer> secret;
    {
      // Scoped to the braces so its locks are released as soon as the secret has been moved out.
      auto tx = ConfigurationTransaction::begin(state, services);
      if (!tx) return std::unexpected(tx.error());
      auto unprotected = unprotect_key_for_bundle(tx->configuration(), id, key);
      if (!unprotected) return std::unexpected(ConfigurationApiError::KeyUnavailable);
      secret = std::move(*unprotected);
    }  // nothing is saved; the clipboard (another thread's business) is reached without the locks
    // secret holds a value here because every failed path above has returned. An empty or
    // non-UTF-8 secret answers ClipboardUnavailable.
    if (secret->empty() || !text::is_valid_utf8(secret->view())) {
      return std::unexpected(ConfigurationApiError::ClipboardUnavailable);
    }
    // The bundle is built in a SecureBuffer, so both plaintext copies are zeroed when the lambda
    // returns.
    SecureBuffer bundle = format_key_bundle(secret->view());
    if (!services.clipboard->set_text(bundle.view())) return std::unexpected(ConfigurationApiError::ClipboardUnavailable);
    // The result is JSON null, so no part of the bundle reaches the answer.
    return json::Ordered(nullptr);
  });
}

}  // namespace tolmak::config
