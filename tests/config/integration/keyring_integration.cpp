// Drives key generation, listing, authentication and deletion through the
// production services against a real Secret Service, then loses the master
// key's item and stops the daemon. Run by run_keyring_integration.sh inside
// a private D-Bus session with an unlocked gnome-keyring; XDG_DATA_HOME
// points at a scratch folder.
#include <gio/gio.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "config/api_key_auth.hpp"
#include "config/commands.hpp"
#include "config/master_key.hpp"
#include "config/secret_service_master_key.hpp"
#include "config/settings_store.hpp"
#include "platform/secret_service_key_store.hpp"

namespace {

using namespace tolmak;
using namespace tolmak::config;

class CapturingClipboard final : public platform::Clipboard {
 public:
  bool set_text(std::string_view text) override {
    text_ = std::string(text);
    return true;
  }
  std::optional<std::string> text_;
};

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process that owns the Secret Service name on the session bus, or 0.
pid_t secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string kInvalidLabelOrProtection = "API Key 标签无效，或当前用户的 DPAPI 无法保护该密钥。";
constexpr auto kLimit = kKeyringTimeLimit;

}  // namespace

int main() {
  // A clean start: no master key from an earlier run.
  if (!platform::remove_user_secret(kMasterKeyItemName, kLimit)) {
    std::printf("FAIL: the Secret Service does not answer\n");
    return 1;
  }
  auto clipboard = std::make_shared<CapturingClipboard>();
  ConfigurationServices services = make_production_configuration_services(clipboard);
  ConfigurationRuntimeState state;
  const MachineCompatibilityState compatible{false};
  std::string outputs;

  auto generated = generate_local_api_key(state, compatible, services, "Integration");
  check(generated.has_value(), "generate a key");
  if (!generated) {
    std::printf("     error: %s\n", generated.error().c_str());
    return 1;
  }
  outputs += json::dump_compact(*generated);
  const std::string id = (*generated)["apiKeys"][0]["id"].get<std::string>();
  check(platform::load_user_secret(kMasterKeyItemName, kLimit).value_or(std::nullopt).has_value(),
        "the master key is kept in the Secret Service");

  auto listed = get_local_configuration(state, compatible, services);
  check(listed && (*listed)["apiKeys"].size() == 1 && (*listed)["apiKeys"][0]["id"] == id, "list the key");
  if (listed) outputs += json::dump_compact(*listed);

  auto copied = copy_local_api_key_bundle(state, compatible, services, id);
  check(copied && clipboard->text_.has_value(), "copy the key bundle");
  const std::string marker = "API Key: ";
  const std::string secret =
      clipboard->text_ ? clipboard->text_->substr(clipboard->text_->find(marker) + marker.size()) : std::string();

  // A store of its own fetches the master key from the service, not from the first one's cache.
  const SecretServiceMasterKeyStore fresh;
  auto paths = resolve_configuration_paths();
  auto configuration = read_configuration(*paths);
  check(configuration.has_value(), "read the settings");
  if (!configuration) return 1;
  const MasterKey fetched = master_key_for_unprotect(fresh);
  auto found = find_api_key_by_secret(*configuration, bytes_of(secret), fetched);
  check(found && *found == id, "authenticate with the secret");
  auto wrong = find_api_key_by_secret(*configuration, bytes_of(secret.substr(0, secret.size() - 1) + "x"), fetched);
  check(wrong && !*wrong, "a different secret matches nothing");

  // The keyring loses the master key's item: no way to the secret, and no new
  // master key either while a protected key is stored.
  auto master = platform::load_user_secret(kMasterKeyItemName, kLimit);
  check(master && *master && platform::remove_user_secret(kMasterKeyItemName, kLimit).has_value(),
        "take the master key away");
  const SecretServiceMasterKeyStore without_key;
  auto refused = find_api_key_by_secret(*configuration, bytes_of(secret), master_key_for_unprotect(without_key));
  check(!refused && refused.error().kind == SchemaErrorKind::Protection, "no master key, no authentication");
  const std::string settings_before = slurp(paths->settings_file);
  ConfigurationServices restarted = make_production_configuration_services(clipboard);
  auto second = generate_local_api_key(state, compatible, restarted, "Second");
  check(!second && second.error() == kInvalidLabelOrProtection, "no key generated while the old ones are stored");
  auto after = platform::load_user_secret(kMasterKeyItemName, kLimit);
  check(after && !*after, "no new master key was made");
  check(slurp(paths->settings_file) == settings_before, "the settings are unchanged");
  if (master && *master) {
    check(platform::store_user_secret(kMasterKeyItemName, "restored", (*master)->bytes(), kLimit).has_value(),
          "put the master key back");
  }

  // A daemon that does not answer: every call ends at the time limit.
  const pid_t daemon = secret_service_pid();
  check(daemon > 0 && ::kill(daemon, SIGSTOP) == 0, "stop the keyring daemon");
  if (daemon > 0) {
    const SecretServiceMasterKeyStore hung(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    auto timed_out = hung.fetch();
    const double fetch_seconds = seconds_since(start);
    check(!timed_out && timed_out.error() == ETIMEDOUT && fetch_seconds < 10, "a hung keyring times out");
    ConfigurationServices bounded = make_production_configuration_services(clipboard);
    bounded.keys = std::make_shared<SecretServiceMasterKeyStore>(std::chrono::seconds(1));
    start = std::chrono::steady_clock::now();
    auto refused_in_time = generate_local_api_key(state, compatible, bounded, "Third");
    check(!refused_in_time && refused_in_time.error() == kInvalidLabelOrProtection && seconds_since(start) < 10,
          "generating answers the protection error after the time limit");
    check(::kill(daemon, SIGCONT) == 0, "resume the keyring daemon");
  }

  const std::string settings = slurp(paths->settings_file);
  check(settings.find("vzk_") == std::string::npos && outputs.find("vzk_") == std::string::npos,
        "no plain secret in results or the settings file");

  auto deleted = delete_local_api_key(state, compatible, services, id);
  check(deleted && (*deleted)["apiKeys"].empty(), "delete the key");
  (void)platform::remove_user_secret(kMasterKeyItemName, kLimit);
  return failures == 0 ? 0 : 1;
}
