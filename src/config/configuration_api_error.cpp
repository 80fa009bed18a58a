/*
 * Maps each configuration command failure to one fixed user-facing text, and also gives that text
 * after secret redaction, in the form the commands return.
 */
#include "config/configuration_api_error.hpp"

#include "config/redaction.hpp"

namespace tolmak::config {

std::string_view configuration_error_message(ConfigurationApiError error) {
  switch (error) {
    case ConfigurationApiError::StorageUnavailable: return "无法安全读取或保存本地配置。";
    case ConfigurationApiError::InvalidConnection: return "连接配置无效；只允许受支持的本地回环地址与已登记的 API Key。";
    case ConfigurationApiError::InvalidConnectionId: return "连接配置标识无效。";
    case ConfigurationApiError::InvalidKeyLabelOrProtection: return "API Key 标签无效，或当前用户的 DPAPI 无法保护该密钥。";
    case ConfigurationApiError::DuplicateKeyLabel: return "密钥名称已存在，请使用其他名称。";
    case ConfigurationApiError::KeyUnavailable: return "API Key 不存在、已撤销或状态变更无效。";
    case ConfigurationApiError::KeyInUse: return "该 API Key 正被已保存的连接使用，暂时不能删除。";
    case ConfigurationApiError::ClipboardUnavailable: return "无法写入系统剪贴板。";
    case ConfigurationApiError::RandomUnavailable: return "无法使用 Windows 安全随机数生成器创建 API Key。";
    case ConfigurationApiError::ConnectionDisabled: return "连接配置已禁用，未执行测试。";
    case ConfigurationApiError::ConnectionKeyNotSupported: return "该连接已关联 API Key；本地认证尚未启用，未解密或发送密钥。";
    case ConfigurationApiError::ConnectionTestFailed: return "本地连接测试未通过；仅尝试了受限的 /models 元数据请求。";
  }
  // Reached only for a value outside the listed enumerators; it falls back to the
  // StorageUnavailable text.
  return "无法安全读取或保存本地配置。";
}

std::string configuration_error_text(ConfigurationApiError error) {
  // Returns an owned string; redact_secrets replaces the value after any recognised key name, and
  // any recognised token, with kRedacted before the text is returned.
  return redact_secrets(configuration_error_message(error));
}

}  // namespace tolmak::config
