/*
 * Owns secret bytes in one fixed heap block and zeroes them on every release path: truncate zeroes
 * the cut tail, clear zeroes the whole block before delete[], and the destructor and move
 * assignment both go through clear. Moves hand the pointer over and leave the source empty with a
 * null pointer, so its destructor frees nothing. constant_time_equal compares two spans without
 * stopping at the first difference.
 */
#include "common/secure_buffer.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace tolmak {

void secure_zero(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The compiler must assume the zeroed bytes are read here, so it cannot
  // drop the memset as a store to memory about to be freed.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

bool constant_time_equal(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length mismatch starts diff at 1, so "ab" against "abc" fails even though the shorter span
  // is padded with 0 and its first two positions match.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  volatile unsigned char result = diff;
  return result == 0;
}

SecureBuffer::SecureBuffer(std::size_t size) : size_(size), capacity_(size) {
  if (size != 0) {
    data_ = new unsigned char[size];
    std::memset(data_, 0, size);
  }
}

SecureBuffer SecureBuffer::copy_of(std::string_view bytes) {
  SecureBuffer b(bytes.size());
  if (!bytes.empty()) std::memcpy(b.data_, bytes.data(), bytes.size());
  return b;
}

SecureBuffer::~SecureBuffer() { clear(); }

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecureBuffer::truncate(std::size_t size) {
  if (size >= size_) return;
  secure_zero(data_ + size, size_ - size);
  size_ = size;
}

void SecureBuffer::clear() {
  if (data_ != nullptr) {
    // Zeroes capacity_ rather than size_, so bytes already hidden by truncate are wiped again
    // before the block is freed.
    secure_zero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace tolmak
