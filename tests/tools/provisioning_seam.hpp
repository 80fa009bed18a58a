// TOLMAK_TEST_PROVISIONING for tolmak-invoke: the absolute path of a JSON
// file whose members replace values of the production provisioning
// configuration: artifacts.<id>.{downloadUrl,bytes,sha256}, llamaServerSha256,
// legacyRoot, legacyModel.{bytes,sha256}, caFile, freeSpaceBytes (or null),
// stallTimeoutMs, probeTimeoutMs. Unknown keys and wrong types are refused;
// values are not otherwise checked. Test programs only.
#pragma once

#include <expected>
#include <string>

#include "provisioning/provisioning_config.hpp"

namespace tolmak::tools {

// The production configuration when the variable is unset; otherwise with
// the file's values, or the reason the file is refused.
std::expected<provisioning::ProvisioningConfig, std::string> read_provisioning_seam();

}  // namespace tolmak::tools
