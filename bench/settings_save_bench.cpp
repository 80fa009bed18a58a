// What one authenticated gateway request costs the settings store: a
// transaction that reads the file, stamps a key's last use and saves it,
// with 1, 10, 100 and 1,000 keys stored. Also the read and the save alone.
// Prints figures; asserts nothing.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "config/api_key_auth.hpp"
#include "config/api_key_operations.hpp"
#include "config/configuration_paths.hpp"
#include "config/configuration_state.hpp"
#include "config/services.hpp"
#include "config/settings_store.hpp"
#include "config/transaction.hpp"

namespace {

using namespace tolmak;
using namespace tolmak::config;

// Each key gets the id "key-" plus i as 24 zero-padded hex digits (i = 26 gives
// key-00000000000000000000001a) and 96 protected bytes, all equal to (i * 7 + 13) mod 256.
LocalConfiguration configuration_with(int keys) {
  LocalConfiguration c;
  for (int i = 0; i < keys; ++i) {
    EncryptedApiKeyRecord k;
    char id[32];
    std::snprintf(id, sizeof id, "key-%024x", i);
    k.id = id;
    k.label = "Key number " + std::to_string(i);
    k.enabled = true;
    k.lastUsedAt = "1700000000000";
    k.protectedSecret.assign(96, static_cast<std::uint8_t>(i * 7 + 13));  // nonce + 68-byte secret + tag
    c.api_keys.push_back(std::move(k));
  }
  return c;
}

// Repeats f until at least 700 ms have passed and at least three calls have been made, then
// returns the mean; a failed call returns -1 at once.
template <typename F>
double per_call_ms(F&& f) {
  using clock = std::chrono::steady_clock;
  int calls = 0;
  const auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(700) || calls < 3) {
    if (!f()) {
      std::printf("  (a call failed)\n");
      return -1;
    }
    ++calls;
    elapsed = clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(elapsed).count() / calls;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmak-save-bench-XXXXXX").string();
  // mkdtemp fills in the Xs of pattern in place, so root names the directory it created.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path root = pattern;

  std::printf("%6s %10s %12s %12s %22s\n", "keys", "file", "read", "save", "read+stamp+save (tx)");
  for (int keys : {1, 10, 100, 1000}) {
    const std::filesystem::path data_dir = root / std::to_string(keys);
    ConfigurationServices services;
    // Each key count uses its own data directory under root, so files from one size never meet
    // those of another.
    services.resolve_paths = [data_dir] { return configuration_paths_from_data_dir(data_dir); };
    services.transaction_mutex.name = "tolmak-save-bench-" + std::to_string(::getpid());
    services.clock = &system_clock();
    const ConfigurationPaths paths = *services.resolve_paths();
    const LocalConfiguration configuration = configuration_with(keys);
    if (!save_configuration(paths, configuration)) return 1;
    const auto file_bytes = std::filesystem::file_size(paths.settings_file);

    const double read_ms = per_call_ms([&] { return read_configuration(paths).has_value(); });
    // The save alone writes the unchanged configuration back on every call.
    const double save_ms = per_call_ms([&] { return save_configuration_after_read(paths, configuration).has_value(); });
    ConfigurationRuntimeState state;
    const std::string last_id = configuration.api_keys.back().id;
    // A fresh millisecond time stamp on the last key each call gives the transaction a real change
    // to save.
    const double tx_ms = per_call_ms([&] {
      auto tx = ConfigurationTransaction::begin(state, services);
      if (!tx) return false;
      const std::string now = unix_millis_text(unix_millis(system_clock()));
      if (!mark_api_key_used(tx->configuration(), last_id, now)) return false;
      return tx->save().has_value();
    });
    std::printf("%6d %8.1f KB %9.3f ms %9.3f ms %19.3f ms\n", keys, file_bytes / 1024.0, read_ms, save_ms, tx_ms);
  }
  // The error_code overload keeps cleanup failures from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
