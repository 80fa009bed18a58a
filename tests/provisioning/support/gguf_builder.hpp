// Builds GGUF bytes for tests: header, typed metadata pairs and tensor
// records, little-endian, with raw access for malformed files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolmak::provisioning::testing {

class GgufBuilder {
 public:
  // Each writer appends to bytes_ and returns the builder, so calls chain in file order.
  GgufBuilder& u32(std::uint32_t v) { return le(v, 4); }
  GgufBuilder& u64(std::uint64_t v) { return le(v, 8); }
  GgufBuilder& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  // A string is a u64 byte count followed by the raw bytes, with no terminator.
  GgufBuilder& str(std::string_view s) { return u64(s.size()).raw(s); }

  // Magic, version, tensor count, metadata count.
  GgufBuilder& header(std::uint64_t tensors, std::uint64_t pairs, std::uint32_t version = 3) {
    return raw("GGUF").u32(version).u64(tensors).u64(pairs);
  }
  // Each pair is the key string, a u32 type tag (8 string, 4 u32, 10 u64 as written here), then
  // the value.
  GgufBuilder& kv_string(std::string_view key, std::string_view value) { return str(key).u32(8).str(value); }
  GgufBuilder& kv_u32(std::string_view key, std::uint32_t value) { return str(key).u32(4).u32(value); }
  GgufBuilder& kv_u64(std::string_view key, std::uint64_t value) { return str(key).u32(10).u64(value); }
  GgufBuilder& tensor(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint32_t type) {
    str(name).u32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) u64(d);
    // After the dimensions come the u32 type and a u64 data offset, always written as 0.
    return u32(type).u64(0);
  }

  const std::string& bytes() const { return bytes_; }

 private:
  // Writes the low n bytes of v, lowest first: u32(3) appends 03 00 00 00.
  GgufBuilder& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string bytes_;
};

}  // namespace tolmak::provisioning::testing
