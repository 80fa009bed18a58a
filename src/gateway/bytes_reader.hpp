// A ByteReader over bytes it owns (a body the gateway built in memory).
#pragma once

#include <cstddef>
#include <string>

#include "common/byte_reader.hpp"

namespace tolmak::gateway {

class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  BytesReader(const BytesReader&) = delete;
  BytesReader& operator=(const BytesReader&) = delete;

  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

}  // namespace tolmak::gateway
