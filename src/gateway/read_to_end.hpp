// Reading a whole body through a ByteReader (used for the one upstream
// answer the gateway holds whole: a non-streaming Messages answer, under its
// 8 MiB budget).
#pragma once

#include <expected>
#include <string>

#include "common/byte_reader.hpp"

namespace tolmak::gateway {

// Appends everything `reader` yields to `out` until a read returns 0; returns
// the number of bytes appended, or the first read error (the bytes read
// before it stay appended). When `out` has fewer than 32 bytes of free room
// it first reads at most 32 bytes into scratch space, so a body that has
// already ended does not make `out` grow.
std::expected<std::size_t, ReadError> read_to_end(ByteReader& reader, std::string& out);

}  // namespace tolmak::gateway
