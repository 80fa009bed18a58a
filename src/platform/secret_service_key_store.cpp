#include "platform/secret_service_key_store.hpp"

#include <libsecret/secret.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

// Cancels the call it is passed to once `limit` has passed. A watcher thread
// waits on a condition variable, so a call that ends in time costs one
// thread start and no wait. Destruction ends the watch and joins the thread.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      watcher_ = std::thread([this, limit] { watch(limit); });
    } catch (const std::system_error&) {
      started_ = false;
    }
  }
  ~CallDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // False when no watcher could be started: make no unbounded call then.
  bool started() const { return started_; }
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_;
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
    expired_ = true;
    g_cancellable_cancel(cancellable_);  // thread-safe; the call ends with G_IO_ERROR_CANCELLED
  }

  GCancellable* cancellable_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;     // guarded by mutex_
  bool expired_ = false;  // guarded by mutex_
  bool started_ = true;
  std::thread watcher_;
};

// Takes over a GError: its code (never 0), ETIMEDOUT when the deadline
// cancelled the call, and frees it.
SecretStoreError take_error(GError* error, const CallDeadline& deadline) {
  int code = EIO;
  if (error != nullptr) {
    if (error->code != 0) code = error->code;
    g_error_free(error);
  }
  if (deadline.expired()) code = ETIMEDOUT;
  return SecretStoreError{code};
}

}  // namespace

std::expected<std::optional<SecureBuffer>, SecretStoreError> load_user_secret(std::string_view name,
                                                                              std::chrono::milliseconds limit) {
  const std::string item(name);
  const CallDeadline deadline(limit);
  if (!deadline.started()) return std::unexpected(SecretStoreError{EAGAIN});
  GError* error = nullptr;
  gchar* text = secret_password_lookup_nonpageable_sync(item_schema(), deadline.cancellable(), &error, "name",
                                                        item.c_str(), nullptr);
  // "None stored" must never be a cancelled call's answer: a key would be made in its place.
  if (error != nullptr || (text == nullptr && deadline.expired())) {
    if (text != nullptr) secret_password_free(text);
    return std::unexpected(take_error(error, deadline));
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
                                                        std::span<const unsigned char> secret,
                                                        std::chrono::milliseconds limit) {
  const std::string item(name);
  const std::string item_label(label);
  // The service stores text; secrets go in as lower-case hexadecimal.
  SecureBuffer hex(secret.size() * 2 + 1);  // NUL-terminated for the C interface
  text::hex_encode_lower_into(secret, hex.bytes());
  const CallDeadline deadline(limit);
  if (!deadline.started()) return std::unexpected(SecretStoreError{EAGAIN});
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, item_label.c_str(),
                                 reinterpret_cast<const gchar*>(hex.data()), deadline.cancellable(), &error, "name",
                                 item.c_str(), nullptr);
  if (!stored || error != nullptr) return std::unexpected(take_error(error, deadline));
  return {};
}

std::expected<void, SecretStoreError> remove_user_secret(std::string_view name, std::chrono::milliseconds limit) {
  const std::string item(name);
  const CallDeadline deadline(limit);
  if (!deadline.started()) return std::unexpected(SecretStoreError{EAGAIN});
  GError* error = nullptr;
  secret_password_clear_sync(item_schema(), deadline.cancellable(), &error, "name", item.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(take_error(error, deadline));
  return {};
}

}  // namespace tolmak::platform
