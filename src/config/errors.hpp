// Error values of the settings store, validation, key operations and secret
// protection. None of their details is ever shown to a user: the commands fold
// them into ConfigurationApiError texts, the gateway into its own answers.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolmak::config {

enum class DpapiErrorKind { EmptyInput, InputTooLarge, ProtectFailed, UnprotectFailed, EmptyOutput };

// Failure of protecting or unprotecting a secret. `code` carries the
// platform's error number for ProtectFailed and UnprotectFailed.
struct DpapiError {
  DpapiErrorKind kind = DpapiErrorKind::EmptyInput;
  int code = 0;
  bool operator==(const DpapiError&) const = default;
};

enum class SchemaErrorKind {
  InvalidIdentifier,
  InvalidText,
  InvalidModel,
  InvalidCompatibilityAddress,
  UnsupportedSchemaVersion,
  ProductIdentifierMismatch,
  UnknownApiKeyReference,
  EmptyProtectedSecret,
  ProtectedSecretTooLarge,
  RevokedKeyEnabled,
  InvalidTimestamp,
  Protection,
  EmptySecret,
  SecretContainsNul,
  DuplicateApiKeyId,
  DuplicateApiKeyLabel,
  ApiKeyNotFound,
  ApiKeyDisabled,
  ApiKeyRevoked,
  ApiKeyInUse,
};

// Field labels carried by InvalidIdentifier, InvalidText, InvalidModel and InvalidTimestamp.
namespace field {
inline constexpr std::string_view kConnectionId = "connection id";
inline constexpr std::string_view kConnectionName = "connection name";
inline constexpr std::string_view kPrimaryModel = "primary model";
inline constexpr std::string_view kNormalModel = "normal model";
inline constexpr std::string_view kFastModel = "fast model";
inline constexpr std::string_view kSubagentModel = "sub-agent model";
inline constexpr std::string_view kApiKeyReference = "API key reference";
inline constexpr std::string_view kApiKeyId = "API key id";
inline constexpr std::string_view kApiKeyLabel = "API key label";
inline constexpr std::string_view kRevokedAt = "revoked at";
inline constexpr std::string_view kLastUsedAt = "last used at";
}  // namespace field

struct SchemaError {
  SchemaErrorKind kind = SchemaErrorKind::InvalidIdentifier;
  std::string_view label;  // a field:: constant for the labelled kinds, else empty
  DpapiError protection;   // meaningful for Protection only

  bool operator==(const SchemaError&) const = default;
};

inline SchemaError schema_error(SchemaErrorKind kind, std::string_view label = {}) { return {kind, label, {}}; }

enum class ConfigurationStoreErrorKind {
  LocalAppDataUnavailable,
  DataDirectoryNotAbsolute,
  DataDirectoryHasParentComponent,
  UnsafeConfigurationDirectory,
  InvalidConfigurationFile,
  InvalidExistingConfiguration,
  TemporaryFileExists,
  ConfigurationTooLarge,
  SerializationFailed,
  Schema,
  Io,
};

// Context texts of Io, naming the step that failed.
namespace io_context {
inline constexpr std::string_view kInspectConfiguration = "inspect configuration";
inline constexpr std::string_view kReadConfiguration = "read configuration";
inline constexpr std::string_view kInspectConfigurationDirectory = "inspect configuration directory";
inline constexpr std::string_view kCreateConfigurationDirectory = "create configuration directory";
inline constexpr std::string_view kInspectExistingConfiguration = "inspect existing configuration";
inline constexpr std::string_view kReadExistingConfiguration = "read existing configuration";
inline constexpr std::string_view kCreateTemporaryFile = "create configuration temporary file";
inline constexpr std::string_view kWriteTemporaryFile = "write configuration temporary file";
inline constexpr std::string_view kReplaceConfiguration = "atomically replace configuration";
}  // namespace io_context

struct ConfigurationStoreError {
  ConfigurationStoreErrorKind kind = ConfigurationStoreErrorKind::Io;
  SchemaError schema;            // for Schema
  int io_code = 0;               // errno, for Io
  std::string_view io_context;   // an io_context:: constant, for Io

  bool operator==(const ConfigurationStoreError&) const = default;
};

inline ConfigurationStoreError store_error(ConfigurationStoreErrorKind kind) { return {kind, {}, 0, {}}; }
inline ConfigurationStoreError store_schema_error(SchemaError e) {
  return {ConfigurationStoreErrorKind::Schema, e, 0, {}};
}
inline ConfigurationStoreError store_io_error(int code, std::string_view context) {
  return {ConfigurationStoreErrorKind::Io, {}, code, context};
}

}  // namespace tolmak::config
