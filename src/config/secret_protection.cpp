/*
 * Encrypts a secret with AES-256-GCM under the master key the provider hands out, and decrypts and
 * verifies such a blob. dpapi_protect checks the size, fetches and checks the key, writes a fresh
 * random nonce into the front of the output buffer, then has seal write the ciphertext and tag in
 * place after it. dpapi_unprotect checks the size, splits the blob back into nonce, ciphertext and
 * tag, and has open decrypt and verify. seal and open each build and free their own OpenSSL
 * context, so the two helpers share no state between calls.
 */
#include "config/secret_protection.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/random.hpp"

namespace tolmak::config {
namespace {

// The nonce length is passed to OpenSSL explicitly through EVP_CTRL_GCM_SET_IVLEN, and unprotect
// cuts exactly this many bytes from the front.
constexpr std::size_t kNonceBytes = 12;
// GCM's full 16-byte tag; it is written by seal and checked by open.
constexpr std::size_t kTagBytes = 16;
// Binds every protected secret to its purpose; never changes for stored data.
constexpr std::string_view kAssociatedData = "com.local.tolmak.gateway/api-key-secret/v1";

// Lets the unique_ptr free the context on every path out of seal and open, including when their &&
// chain stops early.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* aad_bytes() { return reinterpret_cast<const unsigned char*>(kAssociatedData.data()); }

// Each step runs only if the one before returned 1, so the first failure makes the whole call
// false. The cipher is chosen first without a key so the IV length can be set before the key and
// nonce arrive. The associated data goes in as an update with a null output, so it is
// authenticated but not written out. GCM output is as long as its input, so out_ciphertext needs
// plaintext.size() bytes, and out_tag needs kTagBytes.
bool seal(const SecureBuffer& key, std::span<const unsigned char> nonce, std::span<const unsigned char> plaintext,
          unsigned char* out_ciphertext, unsigned char* out_tag) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad_bytes(), static_cast<int>(kAssociatedData.size())) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out_ciphertext, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx.get(), out_ciphertext + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out_tag) == 1;
}

// The expected tag must be set after the ciphertext update and before Final. Final fails on a tag
// mismatch, a wrong key or different associated data, so a false result can still leave unverified
// bytes in out_plaintext.
bool open(const SecureBuffer& key, std::span<const unsigned char> nonce, std::span<const unsigned char> ciphertext,
          std::span<const unsigned char> tag, unsigned char* out_plaintext) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag is only read by OpenSSL, whatever the ctrl's signature says.
  auto* tag_ptr = const_cast<unsigned char*>(tag.data());
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad_bytes(), static_cast<int>(kAssociatedData.size())) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out_plaintext, &len, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag_ptr) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out_plaintext + len, &len) == 1;
}

}  // namespace

// Output layout for a 40-byte secret: 12 + 40 + 16 = 68 bytes, with the nonce at [0,12), the
// ciphertext at [12,52) and the tag at [52,68). Empty input is refused, just as unprotect refuses
// an empty result.
std::expected<std::vector<std::uint8_t>, DpapiError> dpapi_protect(const MasterKeyProvider& keys,
                                                                   std::span<const unsigned char> plaintext) {
  if (plaintext.empty()) return std::unexpected(DpapiError{DpapiErrorKind::EmptyInput, 0});
  // OpenSSL takes int lengths; anything near that is far beyond a secret.
  if (plaintext.size() >= (std::uint64_t{1} << 32) || plaintext.size() > static_cast<std::size_t>(INT_MAX) - 64) {
    return std::unexpected(DpapiError{DpapiErrorKind::InputTooLarge, 0});
  }
  auto key = keys.master_key();
  // The provider's own error number is passed through unchanged.
  if (!key) return std::unexpected(DpapiError{DpapiErrorKind::ProtectFailed, key.error()});
  // AES-256 reads exactly 32 key bytes from key.data(), so any other length is refused before
  // OpenSSL is reached.
  if (key->size() != kMasterKeyBytes) return std::unexpected(DpapiError{DpapiErrorKind::ProtectFailed, EINVAL});

  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  std::span<unsigned char> nonce(out.data(), kNonceBytes);
  // A fresh nonce on every call means the same secret protects to different bytes each time.
  // Reusing a nonce under one GCM key would break its guarantees.
  if (auto random = platform::fill_random(nonce); !random) {
    return std::unexpected(DpapiError{DpapiErrorKind::ProtectFailed, random.error().code});
  }
  if (!seal(*key, nonce, plaintext, out.data() + kNonceBytes, out.data() + kNonceBytes + plaintext.size())) {
    // The output may hold partial ciphertext only, but leave nothing behind anyway.
    secure_zero(out.data(), out.size());
    return std::unexpected(DpapiError{DpapiErrorKind::ProtectFailed, EIO});
  }
  return out;
}

// Reverses dpapi_protect: a 68-byte blob gives text_size 68 − 12 − 16 = 40.
std::expected<SecureBuffer, DpapiError> dpapi_unprotect(const MasterKeyProvider& keys,
                                                        std::span<const std::uint8_t> protected_bytes) {
  if (protected_bytes.empty()) return std::unexpected(DpapiError{DpapiErrorKind::EmptyInput, 0});
  if (protected_bytes.size() >= (std::uint64_t{1} << 32) ||
      protected_bytes.size() > static_cast<std::size_t>(INT_MAX) - 64) {
    return std::unexpected(DpapiError{DpapiErrorKind::InputTooLarge, 0});
  }
  // At least 28 bytes are needed to hold the nonce and tag. Exactly 28 bytes decrypts to nothing
  // and is refused below as EmptyOutput.
  if (protected_bytes.size() < kNonceBytes + kTagBytes) {
    return std::unexpected(DpapiError{DpapiErrorKind::UnprotectFailed, EBADMSG});
  }
  auto key = keys.master_key();
  if (!key) return std::unexpected(DpapiError{DpapiErrorKind::UnprotectFailed, key.error()});
  if (key->size() != kMasterKeyBytes) return std::unexpected(DpapiError{DpapiErrorKind::UnprotectFailed, EINVAL});

  const std::size_t text_size = protected_bytes.size() - kNonceBytes - kTagBytes;
  // One spare byte: OpenSSL wants a non-null output even for an empty text.
  SecureBuffer plaintext(text_size + 1);
  // The last subspan runs to the end, so it holds exactly the final 16 bytes, the tag.
  if (!open(*key, protected_bytes.subspan(0, kNonceBytes), protected_bytes.subspan(kNonceBytes, text_size),
            protected_bytes.subspan(kNonceBytes + text_size), plaintext.data())) {
    // Tampering, a wrong key and a truncated blob all give the same EBADMSG.
    return std::unexpected(DpapiError{DpapiErrorKind::UnprotectFailed, EBADMSG});
  }
  // Drops the spare byte, so the buffer holds only the text_size decrypted bytes.
  plaintext.truncate(text_size);
  if (plaintext.empty()) return std::unexpected(DpapiError{DpapiErrorKind::EmptyOutput, 0});
  return plaintext;
}

}  // namespace tolmak::config
