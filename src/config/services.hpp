// What the configuration commands need from outside: where the settings
// live, the transaction mutex, the clock, the master key, random bytes and
// the clipboard. Copies share the same key store (and so its cached key),
// random source and clipboard. Keep the production instance alive for the
// whole process (e.g. a function-local static) so the cached master key is
// zeroed when the process exits.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "common/clock.hpp"
#include "config/configuration_paths.hpp"
#include "config/random_source.hpp"
#include "config/master_key.hpp"
#include "config/transaction_mutex.hpp"
#include "platform/clipboard.hpp"

namespace tolmak::config {

using PathsResolver = std::function<std::expected<ConfigurationPaths, ConfigurationStoreError>()>;

struct ConfigurationServices {
  PathsResolver resolve_paths;
  TransactionMutexSettings transaction_mutex;
  const Clock* clock = nullptr;                 // not owned; outlives the services
  std::shared_ptr<const MasterKeyStore> keys;     // asked before any lock is taken
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::chrono::milliseconds connection_test_timeout{5000};
};

// The real data directory, named lock, system clock, Secret Service master
// key and getrandom; the clipboard is the caller's (the window's).
ConfigurationServices make_production_configuration_services(std::shared_ptr<platform::Clipboard> clipboard);

}  // namespace tolmak::config
