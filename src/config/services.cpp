/*
 * Each call builds a new key store, so a cached key is shared only among copies of the returned
 * services. The transaction mutex settings and the connection test timeout keep their defaults.
 */
#include "config/services.hpp"

#include "config/secret_service_master_key.hpp"

namespace tolmak::config {

ConfigurationServices make_production_configuration_services(std::shared_ptr<platform::Clipboard> clipboard) {
  ConfigurationServices services;
  services.resolve_paths = [] { return resolve_configuration_paths(); };
  services.clock = &system_clock();
  services.keys = std::make_shared<SecretServiceMasterKeyStore>();
  services.random = std::make_shared<SystemRandomSource>();
  // A null clipboard is replaced by UnavailableClipboard, so the field is never null.
  services.clipboard = clipboard ? std::move(clipboard) : std::make_shared<platform::UnavailableClipboard>();
  return services;
}

}  // namespace tolmak::config
