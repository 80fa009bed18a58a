// test_local_connection: one bounded GET of /models under a saved
// connection's loopback address, after the transaction has ended.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "config/commands.hpp"
#include "config/configuration_api_error.hpp"
#include "config/transaction.hpp"
#include "net/http_client.hpp"
#include "net/model_ids.hpp"

namespace tolmak::config {
namespace {

constexpr std::string_view kNotice = "仅验证本地 /models 元数据；未发送密钥、提示词或工具调用。";
constexpr std::size_t kMaxAnswerBytes = 65536;

struct ModelsEndpoint {
  std::uint16_t port = 0;
  std::string target;  // the address's path without trailing "/", then "/models"
  std::string text;    // the stored address without trailing "/", then "/models"
};

// The address passed validation when it was read, so it is
// "http://127.0.0.1:<port>[/path]". The request goes to the numeric port
// ("+18082" and "018082" are valid stored forms no HTTP client accepts); the
// text shown keeps the address as the user stored it.
std::optional<ModelsEndpoint> models_endpoint(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return std::nullopt;
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::string_view rest = address.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  auto port = text::parse_unsigned_decimal(rest.substr(0, slash), 65535);
  if (!port || *port == 0) return std::nullopt;
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  ModelsEndpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*port);
  endpoint.target = std::string(path) + "/models";
  endpoint.text = std::string(address) + "/models";
  return endpoint;
}

std::optional<std::vector<std::string>> fetch_model_ids(const ModelsEndpoint& endpoint,
                                                         std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = "GET";
  request.host = "127.0.0.1";
  request.port = endpoint.port;
  request.target = endpoint.target;
  net::ExchangeOptions options;
  options.timeout = timeout;
  options.max_body_bytes = kMaxAnswerBytes;
  auto response = net::exchange(request, options);
  if (!response || response->status != 200) return std::nullopt;
  if (response->body.size() > kMaxAnswerBytes || !text::is_valid_utf8(response->body)) return std::nullopt;
  auto answer = json::parse(response->body);
  if (!answer) return std::nullopt;
  return net::collect_model_ids(*answer, net::kMaxModelIds);
}

}  // namespace

CommandResult test_local_connection(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                    const ConfigurationServices& services, std::string_view id) {
  if (compatibility.incompatible) return std::unexpected(std::string(kIncompatibleMachineText));
  auto fail = [](ConfigurationApiError e) -> CommandResult { return std::unexpected(configuration_error_text(e)); };
  try {
    std::optional<ConnectionConfig> connection;
    {
      auto tx = ConfigurationTransaction::begin(state, services);
      if (!tx) return fail(tx.error());
      if (const ConnectionConfig* found = first_with_id(tx->configuration().connections, id)) connection = *found;
    }  // both locks are released before anything below; nothing is saved
    if (!connection) return fail(ConfigurationApiError::InvalidConnectionId);
    if (!connection->enabled) return fail(ConfigurationApiError::ConnectionDisabled);
    if (connection->apiKeyId) return fail(ConfigurationApiError::ConnectionKeyNotSupported);

    auto endpoint = models_endpoint(connection->compatibilityAddress);
    if (!endpoint) return fail(ConfigurationApiError::ConnectionTestFailed);
    auto ids = fetch_model_ids(*endpoint, services.connection_test_timeout);
    if (!ids) return fail(ConfigurationApiError::ConnectionTestFailed);

    json::Ordered result = json::Ordered::object();
    result["connectionId"] = connection->id;
    result["endpoint"] = endpoint->text;
    result["reachable"] = true;
    result["modelIds"] = *ids;
    result["notice"] = std::string(kNotice);
    return result;
  } catch (...) {
    return fail(ConfigurationApiError::StorageUnavailable);
  }
}

}  // namespace tolmak::config
