/*
 * Tests the stored-name scan of ZIP archives. The scan reads only directory headers through a read
 * callback and reports a control byte in any name. It must follow every directory reachable from
 * an end record, a second end record or a ZIP64 record. It also honors a header budget and passes
 * read errors through. Small builders write bare central headers and end records, and check()
 * feeds them to the scan from memory.
 */
#include "provisioning/zip_stored_names.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "provisioning/support/zip_writer.hpp"

namespace tolmak::provisioning {
namespace {

using testing::ZipWriter;

void put(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One central header with no local data behind it (the walk reads only headers).
std::string central_header(const std::string& name) {
  // Header signature, then 24 zero bytes up to the name-length field, then 16 zero bytes for the
  // remaining fields. The name comes last, with no extra field or comment.
  std::string h = "PK\1\2";
  h.append(24, '\0');
  put(h, name.size(), 2);
  h.append(16, '\0');
  return h + name;
}

// The directory offset sits 16 bytes in, and the comment length follows it. The comment is raw
// bytes, so another end record can hide inside it.
std::string end_record(std::uint32_t cd_offset, const std::string& comment = "") {
  std::string e = "PK\5\6";
  e.append(12, '\0');
  put(e, cd_offset, 4);
  put(e, comment.size(), 2);
  return e + comment;
}

// The ZIP64 record's directory offset sits 48 bytes in. The locator points back to the record's
// own position `at` and declares one disk.
std::string zip64_end(std::uint64_t cd_offset, std::uint64_t at) {
  std::string r = "PK\6\6";
  r.append(44, '\0');
  put(r, cd_offset, 8);
  std::string locator = "PK\6\7";
  put(locator, 0, 4);
  put(locator, at, 8);
  put(locator, 1, 4);
  return r + locator;
}

std::expected<StoredNames, platform::FileError> check(const std::string& bytes, std::uint64_t max_headers = 100) {
  return check_stored_names(bytes.size(), max_headers, [&](std::uint64_t offset, std::span<char> out) {
    // Reads past the end return 0 bytes, and reads straddling the end return a short count, as a
    // file would.
    const std::size_t n = offset >= bytes.size() ? 0 : std::min(out.size(), bytes.size() - offset);
    std::memcpy(out.data(), bytes.data() + offset, n);
    return std::expected<std::size_t, platform::FileError>(n);
  });
}

// The reader chooses among central directories by its own rules, so a name
// hidden in any directory that an end record reaches is found.
TEST(ZipStoredNamesTest, FindsControlBytesInEveryReachableDirectory) {
  const std::string nul_name("a\0b.dll", 7);
  const std::string clean = central_header("a b.dll");
  const std::string hidden = central_header(nul_name);
  const std::string gap = "gap";
  // The hidden header starts after the clean header and the three-byte gap. This offset is what
  // the second end record and the ZIP64 record point at.
  const auto hidden_at = static_cast<std::uint32_t>(clean.size() + gap.size());
  struct Case {
    std::string label;
    std::string bytes;
    StoredNames expected;
  };
  const std::vector<Case> cases = {
      {"written archive", ZipWriter().file("llama.dll", "L").folder("sub/").bytes(), StoredNames::Clean},
      {"NUL in the stored name", hidden + end_record(0), StoredNames::ControlByte},
      {"NUL in a later header", clean + hidden + end_record(0), StoredNames::ControlByte},
      {"NUL in a Unicode path field",
       ZipWriter().add({.name = "ab", .central_extra = testing::unicode_path_field("ab", nul_name)}).bytes(),
       StoredNames::ControlByte},
      // Behind the gap, the hidden directory is reached only by a second end
      // record (inside the first one's comment) or by a ZIP64 end record.
      {"unreached directory", clean + gap + hidden + end_record(0), StoredNames::Clean},
      {"second end record in the comment", clean + gap + hidden + end_record(0, end_record(hidden_at)),
       StoredNames::ControlByte},
      {"directory reached only through ZIP64",
       clean + gap + hidden + zip64_end(hidden_at, hidden_at + hidden.size()) + end_record(0),
       StoredNames::ControlByte},
      {"end record pointing past the end", clean + end_record(0xFFFFFF00u), StoredNames::Clean},
      {"no end record", hidden, StoredNames::Clean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check(c.bytes), c.expected);
  }
}

TEST(ZipStoredNamesTest, HeaderBudgetAndReadFailures) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += central_header("f" + std::to_string(i));
  many += end_record(0);
  // A budget of 5 admits exactly 5 headers; 4 gives TooManyHeaders instead of a verdict on names.
  EXPECT_EQ(check(many, 5), StoredNames::Clean);
  EXPECT_EQ(check(many, 4), StoredNames::TooManyHeaders);

  // A reader that always fails makes the scan return that error, with its errno intact.
  auto failing = check_stored_names(many.size(), 100, [](std::uint64_t, std::span<char>) {
    return std::expected<std::size_t, platform::FileError>(std::unexpected(platform::FileError{EIO, "pread"}));
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().code, EIO);
}

}  // namespace
}  // namespace tolmak::provisioning
