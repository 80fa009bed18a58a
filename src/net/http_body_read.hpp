// Reading a message body through a Beast parser with a buffer body, one
// caller-sized piece at a time, and sorting how a read failed. The server's
// request bodies and the client's response bodies both read this way; each
// side words the failures its own way.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

namespace tolmak::net {

enum class ReadFailure {
  TimedOut,          // a wait passed its limit
  Malformed,         // the bytes break HTTP's framing (a bad chunk size and the like)
  ConnectionFailed,  // the peer closed early or reset, or another socket error
  Abandoned,         // a watched connection's peer hung up meanwhile
};

inline ReadFailure sort_read_failure(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == boost::beast::error::timeout) return ReadFailure::TimedOut;
  if (ec == boost::asio::error::operation_aborted) return ReadFailure::Abandoned;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return ReadFailure::ConnectionFailed;
  if (ec.category() == make_error_code(http::error::bad_version).category()) return ReadFailure::Malformed;
  return ReadFailure::ConnectionFailed;
}

struct BodyPiece {
  std::size_t filled = 0;           // bytes placed at the start of the caller's buffer
  boost::system::error_code error;  // the read that failed after them, if one did
};

// Reads until at least one body byte has arrived, the body has ended
// (nothing filled, no error) or a read fails. Bytes that arrived before a
// failure are reported with it, for the caller to deliver first.
template <class Stream, class DynamicBuffer, class Parser>
BodyPiece read_body_piece(Stream& stream, DynamicBuffer& buffered, Parser& parser, std::span<char> out) {
  namespace http = boost::beast::http;
  for (;;) {
    if (parser.is_done()) return {};
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    try {
      // One read at a time: http::read would wait until `out` is full,
      // holding back bytes (a streamed answer's events) that already arrived.
      http::read_some(stream, buffered, parser, ec);
    } catch (...) {
      ec = boost::asio::error::connection_aborted;
    }
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t filled = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec || filled > 0) return {filled, ec};
  }
}

}  // namespace tolmak::net
