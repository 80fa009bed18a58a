// A command context over doubles, for dispatcher tests: configuration
// services in a private folder with an in-memory key store, provisioning
// values whose manifest never validates (a setup run ends at once and fetches
// nothing), the runtime port on a port nothing listens on, and a machine probe
// that answers an empty report. Owns its folder; the context lives as long as
// the fixture.
#pragma once

#include <memory>

#include "config/support/config_fixture.hpp"
#include "platform/support/fixed_data_base.hpp"
#include "shell/dispatcher.hpp"
#include "support/scripted_http_server.hpp"

namespace tolmak::shell::testing {

struct TestCommandContext {
  explicit TestCommandContext(bool incompatible = false)
      : context(create_managed_states(MachineCompatibilityState{incompatible}, supervision()), configuration(),
                provisioning(), [] { return json::Ordered::object(); }) {}

  config::testing::TempDir dir;
  CommandContext context;

 private:
  static supervision::SupervisionSettings supervision() {
    supervision::SupervisionSettings settings;
    settings.runtime_port = tolmak::testing::ScriptedHttpServer::unused_port();
    return settings;
  }
  std::shared_ptr<const config::ConfigurationServices> configuration() const {
    return std::make_shared<const config::ConfigurationServices>(config::testing::make_test_services(
        dir.path() / "config", std::make_shared<config::testing::FakeKeyStore>(),
        std::make_shared<config::testing::ScriptedRandom>(), std::make_shared<config::testing::RecordingClipboard>()));
  }
  std::shared_ptr<const provisioning::ProvisioningConfig> provisioning() const {
    auto config = std::make_shared<provisioning::ProvisioningConfig>();
    config->app_data_base = platform::testing::fixed_data_base(dir.path() / "data");
    provisioning::set_legacy_root(*config, (dir.path() / "legacy").string());
    return config;
  }
};

}  // namespace tolmak::shell::testing
