/*
 * Opens a configuration transaction by taking the in-process lock, then the transaction mutex,
 * then resolving paths and reading the settings. save writes back through the after-read path, and
 * end releases the locks in reverse order.
 */
#include "config/transaction.hpp"

#include "config/settings_store.hpp"

namespace tolmak::config {

std::expected<ConfigurationTransaction, ConfigurationApiError> ConfigurationTransaction::begin(
    ConfigurationRuntimeState& state, const ConfigurationServices& services) {
  auto guard = state.lock.lock();
  if (!guard) return std::unexpected(ConfigurationApiError::StorageUnavailable);
  auto mutex = acquire_configuration_transaction_mutex(services.transaction_mutex);
  if (!mutex) return std::unexpected(ConfigurationApiError::StorageUnavailable);
  // The transaction owns both locks before the paths are resolved, so a later failure returns
  // early and the destructor releases them.
  ConfigurationTransaction tx(std::move(*guard), std::move(*mutex));

  auto paths = services.resolve_paths();
  if (!paths) return std::unexpected(ConfigurationApiError::StorageUnavailable);
  auto configuration = read_configuration(*paths);
  if (!configuration) return std::unexpected(ConfigurationApiError::StorageUnavailable);
  tx.paths_ = std::move(*paths);
  tx.configuration_ = std::move(*configuration);
  return tx;
}

std::expected<void, ConfigurationApiError> ConfigurationTransaction::save() {
  if (!save_configuration_after_read(paths_, configuration_)) return std::unexpected(ConfigurationApiError::StorageUnavailable);
  return {};
}

void ConfigurationTransaction::end() {
  // The mutex goes first and the in-process guard second, the reverse of how they were taken.
  mutex_.release();
  guard_.reset();
}

}  // namespace tolmak::config
