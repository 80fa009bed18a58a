// An allocator that overwrites memory with zeros before giving it back, for
// containers that may hold secrets (HTTP header storage holds presented API
// keys). Stateless; all instances are interchangeable.
#pragma once

#include <cstddef>
#include <new>

#include "common/secure_buffer.hpp"

namespace tolmak {

template <typename T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

}  // namespace tolmak
