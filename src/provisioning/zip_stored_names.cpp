/*
 * Checks a ZIP archive's entry names for control bytes through a caller-supplied read function.
 * check_stored_names reads the tail, treats every end-record signature found there as a candidate,
 * and hands its central directory offset, plus the ZIP64 one when a locator precedes it, to a
 * single CentralDirectoryWalk whose visited offsets and header count span all candidates.
 */
#include "provisioning/zip_stored_names.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolmak::provisioning {
namespace {

// The end record (22 bytes and a comment of up to 65,535) and the ZIP64
// locator (20 bytes) in front of it all lie in this many final bytes.
constexpr std::uint64_t kTailBytes = 65'536 + 22 + 20;
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kCentralHeader = 46;
constexpr std::uint16_t kUnicodePathField = 0x7075;
constexpr std::size_t kUnicodePathPrefix = 5;  // version byte and the CRC of the stored name

// Little-endian integers, the byte order ZIP uses; each byte goes through unsigned char first so a
// high byte does not sign-extend.
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t le32(const char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

bool has_control_byte(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The Unicode path fields among a header's extra fields hold a control byte.
bool unicode_path_has_control_byte(std::string_view extra) {
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra.data());
    const std::size_t length = le16(extra.data() + 2);
    // A field whose declared length runs past the extra data ends the scan with no finding.
    if (length > extra.size() - 4) return false;  // the reader refuses such a header anyway
    const std::string_view data = extra.substr(4, length);
    // The name in a Unicode path field follows a version byte and a CRC, so only bytes after those
    // five are checked; a field of five bytes or fewer holds no name.
    if (id == kUnicodePathField && data.size() > kUnicodePathPrefix &&
        has_control_byte(data.substr(kUnicodePathPrefix))) {
      return true;
    }
    extra.remove_prefix(4 + length);
  }
  return false;
}

class CentralDirectoryWalk {
 public:
  CentralDirectoryWalk(std::uint64_t size, std::uint64_t max_headers, const ArchiveReadAt& read_at)
      : size_(size), max_headers_(max_headers), read_at_(read_at) {}

  // True when all of `out` could be read at `offset`.
  std::expected<bool, platform::FileError> read_exact(std::uint64_t offset, std::span<char> out) const {
    // Checked before reading so a range past the stated size is a plain false, never a read;
    // written so offset plus length cannot overflow.
    if (offset > size_ || out.size() > size_ - offset) return false;
    auto got = read_at_(offset, out);
    if (!got) return std::unexpected(got.error());
    return *got == out.size();
  }

  // Follows the headers from `offset` until one is missing or already seen.
  std::expected<StoredNames, platform::FileError> walk(std::uint64_t offset) {
    std::array<char, kCentralHeader> header;
    std::string variable;
    // An offset already visited, in this walk or an earlier one, ends the loop, so a directory
    // reached from two end records is walked once.
    while (seen_.insert(offset).second) {
      auto got = read_exact(offset, header);
      if (!got) return std::unexpected(got.error());
      // A short read or a missing central header signature marks the directory's end, not an
      // error.
      if (!*got || std::memcmp(header.data(), "PK\1\2", 4) != 0) break;
      if (++headers_ > max_headers_) return StoredNames::TooManyHeaders;
      // File name, extra field and comment lengths sit at these offsets of a central header.
      const std::size_t name_length = le16(header.data() + 28);
      const std::size_t extra_length = le16(header.data() + 30);
      const std::size_t comment_length = le16(header.data() + 32);
      variable.resize(name_length + extra_length);
      got = read_exact(offset + kCentralHeader, variable);
      if (!got) return std::unexpected(got.error());
      if (!*got) break;
      const std::string_view bytes(variable);
      if (has_control_byte(bytes.substr(0, name_length)) || unicode_path_has_control_byte(bytes.substr(name_length))) {
        return StoredNames::ControlByte;
      }
      offset += kCentralHeader + name_length + extra_length + comment_length;
    }
    return StoredNames::Clean;
  }

 private:
  std::uint64_t size_;
  std::uint64_t max_headers_;
  const ArchiveReadAt& read_at_;
  std::unordered_set<std::uint64_t> seen_;
  std::uint64_t headers_ = 0;
};

}  // namespace

std::expected<StoredNames, platform::FileError> check_stored_names(std::uint64_t archive_size,
                                                                   std::uint64_t max_headers,
                                                                   const ArchiveReadAt& read_at) {
  CentralDirectoryWalk walk(archive_size, max_headers, read_at);
  // The tail is the last 65,578 bytes, or the whole archive when it is smaller: a 1,000-byte
  // archive gives a tail starting at 0.
  const std::uint64_t tail_start = archive_size - std::min(archive_size, kTailBytes);
  std::string tail(static_cast<std::size_t>(archive_size - tail_start), '\0');
  auto got = walk.read_exact(tail_start, tail);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(platform::FileError{EIO, "pread"});  // shorter than its size

  // Every position where a 22-byte end record still fits is tried, since the comment after a real
  // end record may itself hold the signature.
  for (std::size_t at = 0; at + kEndRecord <= tail.size(); ++at) {
    if (std::memcmp(tail.data() + at, "PK\5\6", 4) != 0) continue;
    // Offset 16 of the end record holds where its central directory starts.
    auto verdict = walk.walk(le32(tail.data() + at + 16));
    if (!verdict || *verdict != StoredNames::Clean) return verdict;
    if (at < kZip64Locator || std::memcmp(tail.data() + at - kZip64Locator, "PK\6\7", 4) != 0) continue;
    std::array<char, kZip64EndRecord> end64;
    // Offset 8 of the locator holds the ZIP64 end record's position, and offset 48 of that record
    // the ZIP64 central directory's start.
    got = walk.read_exact(le64(tail.data() + at - kZip64Locator + 8), end64);
    if (!got) return std::unexpected(got.error());
    if (!*got || std::memcmp(end64.data(), "PK\6\6", 4) != 0) continue;
    verdict = walk.walk(le64(end64.data() + 48));
    if (!verdict || *verdict != StoredNames::Clean) return verdict;
  }
  return StoredNames::Clean;
}

}  // namespace tolmak::provisioning
