// Writes small ZIP archives byte by byte for tests of the archive reader:
// stored or deflated entries (deflate as stored blocks, no compressor
// needed), names as raw bytes, chosen external attributes, and declared sizes
// and CRCs that may lie about the data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolmak::provisioning::testing {

inline std::uint32_t crc32_of(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

struct ZipEntrySpec {
  std::string name;  // raw bytes; a trailing '/' makes a folder entry
  std::string data;
  bool deflate = false;
  bool utf8_flag = false;
  std::optional<std::uint32_t> unix_mode;  // made on Unix with this mode; else made on DOS
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> declared_crc;
  std::string central_extra;  // extra fields of the central header, as stored
};

// A Unicode path extra field: the name the reader shows instead of `stored_name`.
inline std::string unicode_path_field(const std::string& stored_name, const std::string& shown_name) {
  std::string field;
  const auto put = [&field](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) field += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0x7075, 2);
  put(5 + shown_name.size(), 2);
  put(1, 1);
  put(crc32_of(stored_name), 4);
  return field + shown_name;
}

class ZipWriter {
 public:
  ZipWriter& add(ZipEntrySpec entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }
  ZipWriter& file(std::string name, std::string data, std::optional<std::uint32_t> mode = std::nullopt) {
    return add({.name = std::move(name), .data = std::move(data), .unix_mode = mode});
  }
  ZipWriter& folder(std::string name) { return add({.name = std::move(name)}); }

  std::string bytes() const {
    std::string out;
    std::string central;
    for (const auto& e : entries_) {
      const std::string stored = e.deflate ? stored_deflate(e.data) : e.data;
      const std::uint32_t crc = e.declared_crc.value_or(crc32_of(e.data));
      const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
      const std::uint16_t flags = e.utf8_flag ? 0x0800 : 0;
      const std::uint16_t method = e.deflate ? 8 : 0;
      const auto offset = static_cast<std::uint32_t>(out.size());
      u32(out, 0x04034b50); u16(out, 20); u16(out, flags); u16(out, method); u16(out, 0); u16(out, 0x21);
      u32(out, crc); u32(out, static_cast<std::uint32_t>(stored.size())); u32(out, size);
      u16(out, static_cast<std::uint16_t>(e.name.size())); u16(out, 0);
      out += e.name;
      out += stored;
      u32(central, 0x02014b50); u16(central, e.unix_mode ? 0x0314 : 0x0014); u16(central, 20); u16(central, flags);
      u16(central, method); u16(central, 0); u16(central, 0x21);
      u32(central, crc); u32(central, static_cast<std::uint32_t>(stored.size())); u32(central, size);
      u16(central, static_cast<std::uint16_t>(e.name.size()));
      u16(central, static_cast<std::uint16_t>(e.central_extra.size())); u16(central, 0); u16(central, 0);
      u16(central, 0); u32(central, e.unix_mode ? *e.unix_mode << 16 : 0); u32(central, offset);
      central += e.name;
      central += e.central_extra;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    const auto count = static_cast<std::uint16_t>(entries_.size() > 0xFFFF ? 0xFFFF : entries_.size());
    if (entries_.size() >= 0xFFFF) {
      // ZIP64 end record and locator carry counts beyond 16 bits.
      const auto z64_offset = static_cast<std::uint64_t>(out.size());
      u32(out, 0x06064b50); u64(out, 44); u16(out, 45); u16(out, 45); u32(out, 0); u32(out, 0);
      u64(out, entries_.size()); u64(out, entries_.size()); u64(out, central.size()); u64(out, cd_offset);
      u32(out, 0x07064b50); u32(out, 0); u64(out, z64_offset); u32(out, 1);
    }
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, count); u16(out, count);
    u32(out, static_cast<std::uint32_t>(central.size())); u32(out, cd_offset); u16(out, 0);
    return out;
  }

 private:
  static void u16(std::string& s, std::uint16_t v) { s += static_cast<char>(v & 0xFF); s += static_cast<char>(v >> 8); }
  static void u32(std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF); u16(s, static_cast<std::uint16_t>(v >> 16)); }
  static void u64(std::string& s, std::uint64_t v) { u32(s, v & 0xFFFFFFFFu); u32(s, static_cast<std::uint32_t>(v >> 32)); }

  // A deflate stream of stored blocks: valid for any inflater, no compressor needed.
  static std::string stored_deflate(const std::string& data) {
    std::string out;
    std::size_t pos = 0;
    do {
      const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
      const bool last = pos + n == data.size();
      out += static_cast<char>(last ? 1 : 0);
      u16(out, static_cast<std::uint16_t>(n));
      u16(out, static_cast<std::uint16_t>(~n));
      out.append(data, pos, n);
      pos += n;
    } while (pos < data.size());
    return out;
  }

  std::vector<ZipEntrySpec> entries_;
};

}  // namespace tolmak::provisioning::testing
