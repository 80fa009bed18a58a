// Test doubles and helpers for the configuration tests: a private data
// directory and transaction lock per test, a fixed master key, scripted
// random bytes and a recording clipboard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/master_key.hpp"
#include "config/random_source.hpp"
#include "config/secret_protection.hpp"
#include "config/services.hpp"
#include "config/settings_records.hpp"
#include "platform/clipboard.hpp"

namespace tolmak::config::testing {

// A fresh directory under the system temp folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A constant 32-byte key; counts calls so tests can see which keys were unprotected.
class FixedKeyProvider final : public MasterKeyProvider {
 public:
  explicit FixedKeyProvider(unsigned char fill = 0x42) : fill_(fill) {}
  std::expected<SecureBuffer, int> master_key() const override;
  int calls() const { return calls_.load(); }
  void set_failing(bool failing) { failing_ = failing; }

 private:
  unsigned char fill_;
  std::atomic<bool> failing_{false};
  mutable std::atomic<int> calls_{0};
};

// A keyring in memory: holds a key (FixedKeyProvider's) until cleared,
// creates a new one on request, can fail, and can hold every fetch until
// released (a keyring waiting on its unlock prompt). Counts both calls.
class FakeKeyStore final : public MasterKeyStore {
 public:
  std::expected<std::optional<SecureBuffer>, int> fetch() const override;
  std::expected<SecureBuffer, int> create() const override;

  void clear();                         // the item was removed from the keyring
  void set_failing(int error);          // 0: answer again
  void hold_fetches();                  // fetch() waits until release_fetches()
  void release_fetches();
  bool wait_for_held_fetch(std::chrono::milliseconds limit) const;  // one is waiting
  int fetches() const;
  int creates() const;
  std::optional<std::vector<unsigned char>> stored() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::optional<std::vector<unsigned char>> key_ = std::vector<unsigned char>(kMasterKeyBytes, 0x42);
  int failing_ = 0;
  bool holding_ = false;
  mutable int waiting_ = 0;
  mutable int fetches_ = 0;
  mutable int creates_ = 0;
};

// Plays queued byte patterns; when the queue is empty it counts up from a seed
// (so ids and secrets differ) unless told to fail.
class ScriptedRandom final : public RandomSource {
 public:
  std::expected<void, RandomUnavailable> fill(std::span<unsigned char> out) override;
  void queue(unsigned char value) { queued_.push_back(value); }
  void fail_after(int successful_calls) { fail_after_ = successful_calls; }
  int calls() const { return calls_; }

 private:
  std::deque<unsigned char> queued_;  // each entry fills one whole call with that byte
  int fail_after_ = -1;
  int calls_ = 0;
  unsigned counter_ = 1;
};

class RecordingClipboard final : public platform::Clipboard {
 public:
  bool set_text(std::string_view text) override;
  std::optional<std::string> text;  // the last text placed
  bool fail = false;
  int calls = 0;
};

std::string unique_lock_name();

// Services rooted at `data_dir`, with their own lock and the given doubles.
ConfigurationServices make_test_services(const std::filesystem::path& data_dir, std::shared_ptr<MasterKeyStore> keys,
                                         std::shared_ptr<RandomSource> random, std::shared_ptr<platform::Clipboard> clipboard);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Builders for valid records.
ConnectionConfig make_connection(std::string id, std::string address = "http://127.0.0.1:18082/v1");
EncryptedApiKeyRecord make_key_record(std::string id, std::string label, std::vector<std::uint8_t> protected_bytes = {1, 2, 3});

}  // namespace tolmak::config::testing
