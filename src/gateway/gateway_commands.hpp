// The four gateway commands, their status record, the checks before a
// protected start and the watchdog tick that keeps a protected gateway
// running once the local model is served and a usable key exists. Every
// error is one complete sentence of the texts below.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/configuration_paths.hpp"
#include "config/settings_records.hpp"
#include "gateway/gateway_state.hpp"

namespace tolmak::gateway {

inline constexpr std::string_view kKnownModelId = "tolmak3.8-27b";

namespace gateway_text {
inline constexpr std::string_view kIncompatibleMachine = "您的电脑无法运行该软件";
inline constexpr std::string_view kStateUnreadable = "无法读取本地网关状态。";
inline constexpr std::string_view kModelServiceNotReady = "本地模型服务尚未就绪；受保护地址未启动。";
inline constexpr std::string_view kModelUnconfirmed = "无法确认本地模型；受保护地址未启动。";
inline constexpr std::string_view kModelIdMismatch = "本地模型 ID 不匹配；受保护地址未启动。";
inline constexpr std::string_view kKeysUnreadable = "无法读取本地 API Key 配置；受保护地址未启动。";
inline constexpr std::string_view kNoUsableKey = "请先生成并启用至少一把 API Key。";
inline constexpr std::string_view kProtectedConfigUnsafe = "本地网关配置不安全；受保护地址未启动。";
inline constexpr std::string_view kProtectedPortBusy = "无法在 127.0.0.1:18082 启动受保护地址；该端口可能被占用。";
inline constexpr std::string_view kAssetsUninspectable = "无法安全检查本地 runtime 或模型；网关未启动。";
inline constexpr std::string_view kAssetsMismatch = "本地模型元数据与已知外部部署不一致；网关未启动。";
inline constexpr std::string_view kExternalConfigUnsafe = "本地网关配置不安全；网关未启动。";
inline constexpr std::string_view kExternalPortBusy = "无法在 127.0.0.1:18082 启动本地网关；该端口可能被占用。";
}  // namespace gateway_text

// "stopped" carries host and port only; "running" all fields.
struct GatewayStatus {
  bool running = false;
  std::uint16_t port = kGatewayPort;
  std::uint16_t upstream_port = kUpstreamPort;
  std::string model_id;
  bool authentication_required = false;
};

// One compact JSON object, tag "status" first, fields in declared order.
std::string serialize_gateway_status(const GatewayStatus& status);
GatewayStatus running_gateway_status(const RunningGateway& running);
GatewayStatus stopped_gateway_status();

using GatewayCommandResult = std::expected<GatewayStatus, std::string>;

// GET /v1/models of the local runtime (2 s, at most 65,536 bytes): the known
// model id, or one of the three model texts.
std::expected<std::string, std::string> check_local_model_id(std::uint16_t upstream_port = kUpstreamPort);

// Whether one key record is enabled and not revoked (stops at the first).
bool any_usable_api_key(std::span<const config::EncryptedApiKeyRecord> keys);
// Reads the settings without the transaction mutex; no secret is unprotected.
std::expected<bool, std::string> has_usable_api_key(const config::ConfigurationPaths& paths);

GatewayCommandResult start_authenticated_local_gateway(GatewayRuntimeState& state, bool machine_incompatible);
GatewayCommandResult start_external_gateway(GatewayRuntimeState& state, bool machine_incompatible);
GatewayCommandResult stop_external_gateway(GatewayRuntimeState& state);
GatewayCommandResult external_gateway_status(GatewayRuntimeState& state);

// One watchdog tick: starts a protected gateway in place of none or of an
// unprotected one when the checks pass; never stops a protected one that
// still serves.
std::expected<void, std::string> ensure_protected_gateway(GatewayRuntimeState& state);

// Forever: a tick, its result discarded, then 2 seconds of sleep.
void run_gateway_watchdog_loop(const std::shared_ptr<GatewayRuntimeState>& state);

}  // namespace tolmak::gateway
