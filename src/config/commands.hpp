// The nine configuration command bodies. Each one first refuses on an
// incompatible machine (kIncompatibleMachineText, nothing touched),
// then runs one configuration transaction. A result is the record's JSON form
// in declared key order (the dispatcher writes it compactly); an error is the
// user text to answer, already passed through redact_secrets. No result or
// error ever holds a key's secret. Call them from one thread at a time per
// ConfigurationRuntimeState (its lock serialises them anyway).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/machine_compatibility.hpp"
#include "config/configuration_state.hpp"
#include "config/services.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

using CommandResult = std::expected<json::Ordered, std::string>;
using Compatibility = MachineCompatibilityState;

// LocalConfigurationSnapshot (duplicate labels renamed and saved first).
CommandResult get_local_configuration(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                      const ConfigurationServices& services);
CommandResult save_local_connection(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                    const ConfigurationServices& services, ConnectionConfig connection);
CommandResult remove_local_connection(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                      const ConfigurationServices& services, std::string_view id);
// ConnectionTestResult; the request runs after the transaction has ended.
CommandResult test_local_connection(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                    const ConfigurationServices& services, std::string_view id);
CommandResult generate_local_api_key(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                     const ConfigurationServices& services, std::string_view label);
CommandResult set_local_api_key_enabled(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                        const ConfigurationServices& services, std::string_view id, bool enabled);
CommandResult revoke_local_api_key(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                   const ConfigurationServices& services, std::string_view id);
CommandResult delete_local_api_key(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                   const ConfigurationServices& services, std::string_view id);
// JSON null on success; the bundle goes to services.clipboard only.
CommandResult copy_local_api_key_bundle(ConfigurationRuntimeState& state, const Compatibility& compatibility,
                                        const ConfigurationServices& services, std::string_view id);

}  // namespace tolmak::config
