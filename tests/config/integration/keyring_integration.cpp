// Drives key generation, listing, authentication and deletion through the
// production services against a real Secret Service. Run by
// run_keyring_integration.sh inside a private D-Bus session with an unlocked
// gnome-keyring; XDG_DATA_HOME points at a scratch folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "config/api_key_auth.hpp"
#include "config/commands.hpp"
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

}  // namespace

int main() {
  // A clean start: no master key from an earlier run.
  if (!platform::remove_user_secret(kMasterKeyItemName)) {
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
  check(platform::load_user_secret(kMasterKeyItemName).value_or(std::nullopt).has_value(),
        "the master key is kept in the Secret Service");

  auto listed = get_local_configuration(state, compatible, services);
  check(listed && (*listed)["apiKeys"].size() == 1 && (*listed)["apiKeys"][0]["id"] == id, "list the key");
  if (listed) outputs += json::dump_compact(*listed);

  auto copied = copy_local_api_key_bundle(state, compatible, services, id);
  check(copied && clipboard->text_.has_value(), "copy the key bundle");
  const std::string marker = "API Key: ";
  const std::string secret =
      clipboard->text_ ? clipboard->text_->substr(clipboard->text_->find(marker) + marker.size()) : std::string();

  // A provider of its own fetches the master key from the service, not from the first one's cache.
  const SecretServiceMasterKeyProvider fresh;
  auto paths = resolve_configuration_paths();
  auto configuration = read_configuration(*paths);
  check(configuration.has_value(), "read the settings");
  if (!configuration) return 1;
  auto found = find_api_key_by_secret(*configuration, bytes_of(secret), fresh);
  check(found && *found == id, "authenticate with the secret");
  auto wrong = find_api_key_by_secret(*configuration, bytes_of(secret.substr(0, secret.size() - 1) + "x"), fresh);
  check(wrong && !*wrong, "a different secret matches nothing");

  // Without the master key in the service there is no way to the secret.
  auto master = platform::load_user_secret(kMasterKeyItemName);
  check(master && *master && platform::remove_user_secret(kMasterKeyItemName).has_value(), "take the master key away");
  const SecretServiceMasterKeyProvider without_key;
  auto refused = find_api_key_by_secret(*configuration, bytes_of(secret), without_key);
  check(!refused && refused.error().kind == SchemaErrorKind::Protection, "no master key, no authentication");
  if (master && *master) {
    check(platform::store_user_secret(kMasterKeyItemName, "restored", (*master)->bytes()).has_value(),
          "put the master key back");
  }

  const std::string settings = slurp(paths->settings_file);
  check(settings.find("vzk_") == std::string::npos && outputs.find("vzk_") == std::string::npos,
        "no plain secret in results or the settings file");

  auto deleted = delete_local_api_key(state, compatible, services, id);
  check(deleted && (*deleted)["apiKeys"].empty(), "delete the key");
  (void)platform::remove_user_secret(kMasterKeyItemName);
  return failures == 0 ? 0 : 1;
}
