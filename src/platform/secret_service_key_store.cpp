#include "platform/secret_service_key_store.hpp"

#include <libsecret/secret.h>

#include <cerrno>
#include <string>

#include "common/text.hpp"

namespace tolmak::platform {
namespace {

const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "com.local.tolmak.gateway.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes over a GError: its code (never 0), and frees it.
SecretStoreError take_error(GError* error) {
  int code = EIO;
  if (error != nullptr) {
    if (error->code != 0) code = error->code;
    g_error_free(error);
  }
  return SecretStoreError{code};
}

}  // namespace

std::expected<std::optional<SecureBuffer>, SecretStoreError> load_user_secret(std::string_view name) {
  const std::string item(name);
  GError* error = nullptr;
  gchar* text = secret_password_lookup_nonpageable_sync(item_schema(), nullptr, &error, "name", item.c_str(), nullptr);
  if (error != nullptr) {
    if (text != nullptr) secret_password_free(text);
    return std::unexpected(take_error(error));
  }
  if (text == nullptr) return std::optional<SecureBuffer>{};

  const std::string_view hex(text);
  std::expected<std::optional<SecureBuffer>, SecretStoreError> result;
  if (hex.size() % 2 != 0) {
    result = std::unexpected(SecretStoreError{EBADMSG});
  } else {
    SecureBuffer bytes(hex.size() / 2);
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const int hi = text::lower_hex_value(hex[2 * i]);
      const int lo = text::lower_hex_value(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        valid = false;
        break;
      }
      bytes.data()[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (valid) {
      result = std::optional<SecureBuffer>(std::move(bytes));
    } else {
      result = std::unexpected(SecretStoreError{EBADMSG});
    }
  }
  secret_password_free(text);  // zeroes the service's copy
  return result;
}

std::expected<void, SecretStoreError> store_user_secret(std::string_view name, std::string_view label,
                                                        std::span<const unsigned char> secret) {
  const std::string item(name);
  const std::string item_label(label);
  // The service stores text; secrets go in as lower-case hexadecimal.
  SecureBuffer hex(secret.size() * 2 + 1);  // NUL-terminated for the C interface
  text::hex_encode_lower_into(secret, hex.bytes());
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, item_label.c_str(),
                                 reinterpret_cast<const gchar*>(hex.data()), nullptr, &error, "name", item.c_str(),
                                 nullptr);
  if (!stored || error != nullptr) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, SecretStoreError> remove_user_secret(std::string_view name) {
  const std::string item(name);
  GError* error = nullptr;
  secret_password_clear_sync(item_schema(), nullptr, &error, "name", item.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error));
  return {};
}

}  // namespace tolmak::platform
