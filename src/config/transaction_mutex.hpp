// The configuration transaction mutex (stands in for the named mutex
// `Local\com.local.tolmak.gateway.configuration-transaction`): a per-user
// named flock lock that excludes other threads of this process as well as
// other processes, and that a holder releases by dying. Waited for at most
// 10 seconds. Take it after your own in-process lock; hold it only for
// reading, changing and saving the settings (no network, no other lock).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "config/constants.hpp"
#include "platform/named_lock.hpp"

namespace tolmak::config {

// Owns the held mutex; destroying (or release()) gives it up.
using ConfigurationTransactionMutex = platform::NamedLock;

struct TransactionMutexUnavailable {};

struct TransactionMutexSettings {
  std::string name{kTransactionLockName};
  std::chrono::milliseconds wait{kTransactionWaitMillis};
};

std::expected<ConfigurationTransactionMutex, TransactionMutexUnavailable> acquire_configuration_transaction_mutex();
// The same under another name or wait (tests keep their own lock).
std::expected<ConfigurationTransactionMutex, TransactionMutexUnavailable> acquire_configuration_transaction_mutex(
    const TransactionMutexSettings& settings);

}  // namespace tolmak::config
