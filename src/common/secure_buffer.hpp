// SecureBuffer: owns bytes that held a secret and zeroes them on every release
// path. Move-only; never reallocates behind the caller's back (the capacity is
// fixed at construction), so no stale copy of the secret is left on the heap.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolmak {

void secure_zero(void* data, std::size_t size);

// Constant-time comparison over max(a.size(), b.size()) positions; a missing
// byte counts as 0 and a length difference is a mismatch. No early exit.
bool constant_time_equal(std::span<const unsigned char> a, std::span<const unsigned char> b);

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size);  // zero-filled
  static SecureBuffer copy_of(std::string_view bytes);
  ~SecureBuffer();

  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<unsigned char> bytes() { return {data_, size_}; }
  std::span<const unsigned char> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Shortens the visible length, zeroing the bytes cut off.
  void truncate(std::size_t size);
  void clear();

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tolmak
