// Reading command arguments from the call's argument object. Each reader
// checks only shape and JSON types; its failure is a reason text that the
// dispatcher puts into "invalid args `{}` for command `{}`: {}".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tolmak::shell {

// What a JSON value looks like in a reason: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_unexpected(const json::Value& value);

std::expected<std::string, std::string> read_text_argument(const json::Value& value);
std::expected<bool, std::string> read_boolean_argument(const json::Value& value);

// The connection record as read from a call, before the body validates it.
// Enumerations are kept as their variant names (checked here).
struct ConnectionConfigArgument {
  std::string id;
  std::string name;
  std::string compatibility_address;
  std::string protocol;  // one of kConnectionProtocolNames
  std::string preset;    // one of kClientPresetNames
  std::string primary_model;
  std::string normal_model;
  std::string fast_model;
  std::string subagent_model;
  bool enabled = false;
  std::optional<std::string> api_key_id;
};

struct LocalAssetPathsArgument {
  std::string llama_server_path;
  std::string model_path;
};

std::expected<ConnectionConfigArgument, std::string> read_connection_config_argument(const json::Value& value);
std::expected<LocalAssetPathsArgument, std::string> read_local_asset_paths_argument(const json::Value& value);

}  // namespace tolmak::shell
