/*
 * Test doubles and small helpers for the configuration tests. TempDir makes a unique directory and
 * removes it with its content on destruction, and make_test_services roots the services at a data
 * directory under a fresh transaction lock name. FakeKeyStore guards all its state with one mutex
 * and a condition variable, so a test can hold fetch() calls, wait until one is parked, change the
 * failure code or key, then release them. ScriptedRandom and RecordingClipboard count their calls
 * and can be made to fail. The builders return baseline records that the validation tests accept.
 */
#include "config/support/config_fixture.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/configuration_paths.hpp"

namespace tolmak::config::testing {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
  // and path_ is taken from it afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tolmak-config-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into this code rather than an exception, so a failed removal cannot throw out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::expected<SecureBuffer, int> FixedKeyProvider::master_key() const {
  // Counted before the failure check, so failing calls are counted too.
  ++calls_;
  if (failing_) return std::unexpected(ENOKEY);
  SecureBuffer key(kMasterKeyBytes);
  // Byte i is fill_ + i cut to one byte, so the default 0x42 gives 0x42, 0x43, 0x44 and onward,
  // and providers with different fills give different keys.
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<unsigned char>(fill_ + i);
  return key;
}

namespace {
SecureBuffer secure_copy(const std::vector<unsigned char>& bytes) {
  return SecureBuffer::copy_of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
}  // namespace

std::expected<std::optional<SecureBuffer>, int> FakeKeyStore::fetch() const {
  std::unique_lock<std::mutex> lock(mutex_);
  ++fetches_;
  // The caller registers as waiting and wakes wait_for_held_fetch before it blocks, so a test can
  // learn that a fetch is parked.
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !holding_; });
  --waiting_;
  // The failure code and key are read only after the hold ends, so changes made during a hold
  // decide the result. A cleared key gives an empty optional, not an error.
  if (failing_ != 0) return std::unexpected(failing_);
  if (!key_) return std::optional<SecureBuffer>{};
  return std::optional<SecureBuffer>(secure_copy(*key_));
}

std::expected<SecureBuffer, int> FakeKeyStore::create() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the failure check, so failed creates raise creates() too.
  ++creates_;
  if (failing_ != 0) return std::unexpected(failing_);
  // The fill byte follows the create count, so the first create stores 0x61 bytes and the second
  // 0x62, which tells a new key apart from the initial 0x42 one.
  key_ = std::vector<unsigned char>(kMasterKeyBytes, static_cast<unsigned char>(0x60 + creates_));
  return secure_copy(*key_);
}

void FakeKeyStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  key_.reset();
}

void FakeKeyStore::set_failing(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = error;
}

void FakeKeyStore::hold_fetches() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void FakeKeyStore::release_fetches() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

bool FakeKeyStore::wait_for_held_fetch(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // True once any fetch is parked, since waiting_ stays above zero until that fetch resumes. False
  // if none arrives within limit.
  return changed_.wait_for(lock, limit, [this] { return waiting_ > 0; });
}

int FakeKeyStore::fetches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetches_;
}

int FakeKeyStore::creates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return creates_;
}

std::optional<std::vector<unsigned char>> FakeKeyStore::stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_;
}

std::expected<void, RandomUnavailable> ScriptedRandom::fill(std::span<unsigned char> out) {
  // Checked before counting, so calls() counts only successful fills and fail_after(n) lets
  // exactly n calls succeed. A negative value never fails.
  if (fail_after_ >= 0 && calls_ >= fail_after_) return std::unexpected(RandomUnavailable{});
  ++calls_;
  if (!queued_.empty()) {
    const unsigned char v = queued_.front();
    queued_.pop_front();
    for (auto& b : out) b = v;
    return {};
  }
  // counter_ keeps running across calls. Three bytes from a fresh source are 48, 85 and 122
  // (1*37+11, 2*37+11, 3*37+11), and the next call goes on from there.
  for (auto& b : out) b = static_cast<unsigned char>(counter_++ * 37u + 11u);
  return {};
}

bool RecordingClipboard::set_text(std::string_view t) {
  // Failed attempts are counted too and leave the previous text in place.
  ++calls;
  if (fail) return false;
  text = std::string(t);
  return true;
}

std::string unique_lock_name() {
  static std::atomic<int> counter{0};
  // The pid separates processes and the counter separates calls within one, so tests running at
  // the same time never share a lock name.
  return "tolmak-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

ConfigurationServices make_test_services(const std::filesystem::path& data_dir, std::shared_ptr<MasterKeyStore> keys,
                                         std::shared_ptr<RandomSource> random, std::shared_ptr<platform::Clipboard> clipboard) {
  ConfigurationServices services;
  // data_dir is captured by value, so the resolver stays valid after the caller's path is gone.
  services.resolve_paths = [data_dir] { return configuration_paths_from_data_dir(data_dir); };
  services.transaction_mutex.name = unique_lock_name();
  services.clock = &system_clock();
  services.keys = std::move(keys);
  services.random = std::move(random);
  services.clipboard = std::move(clipboard);
  return services;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Missing parent directories are created, and the truncating open replaces any earlier content
  // with exactly these bytes.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same model goes into primary, normal and fast, and the sub-agent uses the slash form the
// model rule accepts. No key reference is set.
ConnectionConfig make_connection(std::string id, std::string address) {
  ConnectionConfig c;
  c.id = std::move(id);
  c.name = "Local gateway";
  c.compatibilityAddress = std::move(address);
  c.protocol = ConnectionProtocol::AnthropicMessages;
  c.preset = ClientPreset::ClaudeCode;
  c.primaryModel = "tolmak3.8-27b";
  c.normalModel = "tolmak3.8-27b";
  c.fastModel = "tolmak3.8-27b";
  c.subagentModel = "org/tolmak3.8-27b";
  c.enabled = true;
  return c;
}

EncryptedApiKeyRecord make_key_record(std::string id, std::string label, std::vector<std::uint8_t> protected_bytes) {
  EncryptedApiKeyRecord k;
  k.id = std::move(id);
  k.label = std::move(label);
  k.enabled = true;
  k.protectedSecret = std::move(protected_bytes);
  return k;
}

}  // namespace tolmak::config::testing
