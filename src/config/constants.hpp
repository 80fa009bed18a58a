// Fixed names and limits of the settings store and the configuration commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolmak::config {

inline constexpr std::string_view kProductIdentifier = "com.local.tolmak.gateway";
inline constexpr std::string_view kDataDirectoryName = "TolmakLocalGateway";
inline constexpr std::string_view kConfigDirectoryName = "config";
inline constexpr std::string_view kSettingsFileName = "settings.v1.json";
inline constexpr std::string_view kTemporarySettingsFileName = "settings.v1.json.tmp";
inline constexpr std::uint32_t kSchemaVersion = 1;

// Stands in for the `Local\...configuration-transaction` named mutex.
inline constexpr std::string_view kTransactionLockName = "com.local.tolmak.gateway.configuration-transaction";
inline constexpr std::int64_t kTransactionWaitMillis = 10000;

// Both the file on disk and the serialised text must fit.
inline constexpr std::uint64_t kMaxSettingsBytes = 4194304;
inline constexpr std::size_t kMaxProtectedSecretBytes = 1048576;

// The gateway's base address and model, as they appear in the key bundle.
inline constexpr std::string_view kGatewayHost = "127.0.0.1";
inline constexpr std::uint16_t kGatewayPort = 18082;
inline constexpr std::uint16_t kRefusedPort = 18080;
inline constexpr std::string_view kModelId = "tolmak3.8-27b";

}  // namespace tolmak::config
