// One configuration transaction as the commands run it: the in-process lock
// of ConfigurationRuntimeState, then the transaction mutex, then the paths
// and the read. Ending it (end() or destruction) releases the mutex first and
// the in-process lock second, on every path.
#pragma once

#include <expected>
#include <optional>

#include "config/configuration_api_error.hpp"
#include "config/configuration_paths.hpp"
#include "config/configuration_state.hpp"
#include "config/services.hpp"
#include "config/settings_records.hpp"
#include "config/transaction_mutex.hpp"

namespace tolmak::config {

class ConfigurationTransaction {
 public:
  // Every failure is StorageUnavailable (a broken lock included).
  static std::expected<ConfigurationTransaction, ConfigurationApiError> begin(ConfigurationRuntimeState& state,
                                                                              const ConfigurationServices& services);

  ConfigurationTransaction(ConfigurationTransaction&&) = default;
  ConfigurationTransaction& operator=(ConfigurationTransaction&&) = delete;
  ConfigurationTransaction(const ConfigurationTransaction&) = delete;
  ConfigurationTransaction& operator=(const ConfigurationTransaction&) = delete;
  ~ConfigurationTransaction() { end(); }

  LocalConfiguration& configuration() { return configuration_; }
  // save_configuration_after_read (the file was read by begin() under these
  // locks); any store error is StorageUnavailable.
  std::expected<void, ConfigurationApiError> save();
  void end();

 private:
  ConfigurationTransaction(GuardedLock::Guard guard, ConfigurationTransactionMutex mutex)
      : guard_(std::move(guard)), mutex_(std::move(mutex)) {}

  // Declared in lock order: destruction releases the mutex before the guard.
  std::optional<GuardedLock::Guard> guard_;
  ConfigurationTransactionMutex mutex_;
  ConfigurationPaths paths_;
  LocalConfiguration configuration_;
};

}  // namespace tolmak::config
