/*
 * Takes the named configuration lock through platform::acquire_named_lock, using the default name
 * and wait unless the settings give others. Any failure to get it becomes the empty
 * TransactionMutexUnavailable.
 */
#include "config/transaction_mutex.hpp"

namespace tolmak::config {

std::expected<ConfigurationTransactionMutex, TransactionMutexUnavailable> acquire_configuration_transaction_mutex() {
  return acquire_configuration_transaction_mutex(TransactionMutexSettings{});
}

std::expected<ConfigurationTransactionMutex, TransactionMutexUnavailable> acquire_configuration_transaction_mutex(
    const TransactionMutexSettings& settings) {
  auto lock = platform::acquire_named_lock(settings.name, settings.wait);
  if (!lock) return std::unexpected(TransactionMutexUnavailable{});
  return std::move(*lock);
}

}  // namespace tolmak::config
