// The failures of the configuration commands and the only texts a user sees
// of them. Every store, schema and protection detail folds into one of these.
#pragma once

#include <string>
#include <string_view>

namespace tolmak::config {

enum class ConfigurationApiError {
  StorageUnavailable,
  InvalidConnection,
  InvalidConnectionId,
  InvalidKeyLabelOrProtection,
  DuplicateKeyLabel,
  KeyUnavailable,
  KeyInUse,
  ClipboardUnavailable,
  RandomUnavailable,
  ConnectionDisabled,
  ConnectionKeyNotSupported,
  ConnectionTestFailed,
};

std::string_view configuration_error_message(ConfigurationApiError error);
// The message passed through redact_secrets, as the commands answer it.
std::string configuration_error_text(ConfigurationApiError error);

}  // namespace tolmak::config
