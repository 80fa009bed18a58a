// Reading command arguments from the call's argument object with the shared
// record reader. Each reader checks only shape and JSON types; its failure is
// a reason text that the dispatcher puts into "invalid args `{}` for command
// `{}`: {}".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "config/settings_records.hpp"

namespace tolmak::shell {

std::expected<std::string, std::string> read_text_argument(const json::Value& value);
std::expected<bool, std::string> read_boolean_argument(const json::Value& value);

struct LocalAssetPathsArgument {
  std::string llama_server_path;
  std::string model_path;
};

std::expected<config::ConnectionConfig, std::string> read_connection_config_argument(const json::Value& value);
std::expected<LocalAssetPathsArgument, std::string> read_local_asset_paths_argument(const json::Value& value);

}  // namespace tolmak::shell
