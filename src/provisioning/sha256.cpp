/*
 * Computes SHA-256 through an OpenSSL EVP context owned by each Sha256 object and writes the
 * digest as lower-case hex; sha256_of_file opens a file, feeds it chunk by chunk into one hasher
 * and reports the running byte count and the file size after each chunk.
 */
#include "provisioning/sha256.hpp"

#include <openssl/evp.h>

#include <vector>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"

namespace tolmak::provisioning {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a few bytes is not recoverable here.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, std::size_t size) {
  // An empty update is skipped, so a zero-length read never reaches OpenSSL.
  if (size > 0) EVP_DigestUpdate(context_->ctx, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  std::string out;
  // A SHA-256 digest is 32 bytes, two digits each.
  out.reserve(64);
  hex_encode_digest(std::span<const std::uint8_t>(digest, length), out);
  return out;
}

void hex_encode_digest(std::span<const std::uint8_t> digest, std::string& out) {
  for (std::uint8_t byte : digest) {
    out.push_back(text::kLowerHexDigits[byte >> 4]);
    out.push_back(text::kLowerHexDigits[byte & 0x0f]);
  }
}

bool digests_equal_ignoring_case(std::string_view a, std::string_view b) { return text::equals_ignoring_ascii_case(a, b); }

std::expected<std::string, platform::FileError> sha256_of_file(
    const std::filesystem::path& path, std::size_t buffer_size,
    const std::function<void(std::uint64_t, std::uint64_t)>& on_chunk) {
  auto file = platform::open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::uint64_t total = 0;
  // The size is looked up only when progress is reported; without a callback total stays zero and
  // no status call is made.
  if (on_chunk) {
    auto status = platform::status_of(*file);
    if (!status) return std::unexpected(status.error());
    total = status->size;
  }
  platform::advise_sequential(*file);
  std::vector<char> buffer(buffer_size);
  Sha256 hasher;
  std::uint64_t done = 0;
  for (;;) {
    auto n = file->read_some(buffer);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is end of file.
    if (*n == 0) break;
    hasher.update(buffer.data(), *n);
    // Saturates at the largest 64-bit value instead of wrapping, so the reported count never goes
    // backwards.
    done = done > UINT64_MAX - *n ? UINT64_MAX : done + *n;
    if (on_chunk) on_chunk(done, total);
  }
  return hasher.finish_hex();
}

std::expected<std::string, platform::FileError> sha256_file_hex(const std::filesystem::path& path) {
  return sha256_of_file(path, 1u << 20);
}

}  // namespace tolmak::provisioning
