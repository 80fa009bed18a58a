// LocalConfigurationSnapshot: what seven commands answer, built fresh from
// the configuration: every connection in full and one summary per key (never
// a secret or protected bytes).
#pragma once

#include "common/json.hpp"
#include "config/settings_records.hpp"

namespace tolmak::config {

json::Ordered build_configuration_snapshot(const LocalConfiguration& configuration);

}  // namespace tolmak::config
