// The entry names a ZIP archive stores, judged from the archive's own bytes
// rather than through the ZIP reader: the reader hands names out as C strings
// and shows a stored NUL as a space, so a name's stored length is only seen
// here. Every central directory that an end record in the archive's tail
// points to (plain or ZIP64) is walked, since the reader picks one of them
// by rules of its own, and so is each Unicode path extra field, which the
// reader prefers to the stored name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "platform/files.hpp"

namespace tolmak::provisioning {

enum class StoredNames {
  Clean,           // no stored name holds a control byte
  ControlByte,     // some name holds a byte below 0x20 (NUL included) or 0x7F
  TooManyHeaders,  // more central headers than `max_headers` over all walks
};

// Fills `out` from `offset` as far as the archive goes; returns how many bytes it read.
using ArchiveReadAt =
    std::function<std::expected<std::size_t, platform::FileError>(std::uint64_t offset, std::span<char> out)>;

// Reads at most the archive's 64 KiB tail plus the central headers it points
// to, each header once; a read failure is returned as it is.
std::expected<StoredNames, platform::FileError> check_stored_names(std::uint64_t archive_size,
                                                                   std::uint64_t max_headers,
                                                                   const ArchiveReadAt& read_at);

}  // namespace tolmak::provisioning
