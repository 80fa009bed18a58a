// Pull-based byte streams: bodies are read in caller-sized pieces and never
// accumulated whole. Readers stack (a limit over a socket, a translator over
// a limit).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace tolmak {

struct ReadError {
  std::string message;  // fixed English text, never shown to a remote client
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to buffer.size() bytes; 0 means the stream ended cleanly.
  // An error means the stream is broken: whoever already sent part of it
  // must abort rather than end it cleanly.
  virtual std::expected<std::size_t, ReadError> read(std::span<char> buffer) = 0;
  // True when every byte is in memory already, so read() never waits: a
  // writer may then gather several pieces before sending any.
  virtual bool at_hand() const { return false; }
};

}  // namespace tolmak
