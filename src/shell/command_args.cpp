/*
 * Argument readers that hand off to the shared JSON record reader; their failures come back as
 * reason text without the key or command name.
 */
#include "shell/command_args.hpp"

#include <array>

#include "common/json_record.hpp"
#include "config/settings_format.hpp"

namespace tolmak::shell {

std::expected<std::string, std::string> read_text_argument(const json::Value& value) { return json::read_text(value); }

std::expected<bool, std::string> read_boolean_argument(const json::Value& value) { return json::read_boolean(value); }

std::expected<config::ConnectionConfig, std::string> read_connection_config_argument(const json::Value& value) {
  return json::read_record<config::ConnectionConfig>(
      value, {.name = "ConnectionConfig"}, config::connection_fields(config::EnumerationForms::NameOrUnitObject));
}

std::expected<LocalAssetPathsArgument, std::string> read_local_asset_paths_argument(const json::Value& value) {
  using P = LocalAssetPathsArgument;
  // Built once on first call; the table maps the page's camelCase keys llamaServerPath and
  // modelPath to the struct members, each read as text.
  static const std::array<json::Field<P>, 2> fields = {
      json::field("llamaServerPath", &P::llama_server_path, json::read_text),
      json::field("modelPath", &P::model_path, json::read_text),
  };
  return json::read_record<P>(value, {.name = "LocalAssetPaths"}, fields);
}

}  // namespace tolmak::shell
