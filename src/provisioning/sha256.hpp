// Whole-file SHA-256 and its text form (64 lower-case hexadecimal digits).
// Files are streamed through one reused buffer; nothing else is allocated per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace tolmak::provisioning {

// Appends each byte as two lower-case hexadecimal digits.
void hex_encode_digest(std::span<const std::uint8_t> digest, std::string& out);

// Digest text equality ignoring ASCII letter case (lengths must match).
bool digests_equal_ignoring_case(std::string_view a, std::string_view b);

// An incremental SHA-256 (OpenSSL EVP). Owns its context; not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t size);
  std::string finish_hex();  // the text form; the object is spent afterwards

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Streams a file into `hasher` through `buffer_size` bytes; after each chunk
// `on_chunk(bytes hashed so far, file size)` when given. The error keeps errno.
std::expected<std::string, platform::FileError> sha256_of_file(
    const std::filesystem::path& path, std::size_t buffer_size,
    const std::function<void(std::uint64_t, std::uint64_t)>& on_chunk = {});

// The file's digest text with a 1 MiB buffer.
std::expected<std::string, platform::FileError> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tolmak::provisioning
