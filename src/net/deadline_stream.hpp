// Adapts a TcpConnection to Beast's SyncReadStream/SyncWriteStream so the
// HTTP reader and writer run over our own socket, each wait bounded by the
// exchange's deadline, or, in the inactivity form, each single read or write
// bounded by its own limit. Borrows the connection (and the deadline); they
// must outlive the stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/deadline.hpp"
#include "platform/tcp_connection.hpp"

namespace tolmak::net {

using platform::Deadline;
using platform::SocketFailure;
using platform::TcpConnection;

class DeadlineStream {
 public:
  DeadlineStream(TcpConnection& connection, const Deadline& deadline)
      : connection_(&connection), deadline_(&deadline) {}
  // Every read or write may wait at most `inactivity`.
  DeadlineStream(TcpConnection& connection, std::chrono::milliseconds inactivity)
      : connection_(&connection), inactivity_(inactivity) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::mutable_buffer piece = *it;
      if (piece.size() == 0) continue;
      auto n = connection_->read_some(std::span<char>(static_cast<char*>(piece.data()), piece.size()), deadline());
      if (!n) {
        ec = to_error_code(n.error());
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::array<std::span<const char>, 16> pieces{};
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const boost::asio::const_buffer piece = *it;
      if (piece.size() != 0) pieces[count++] = {static_cast<const char*>(piece.data()), piece.size()};
    }
    auto n = connection_->write_some(std::span(pieces.data(), count), deadline());
    if (!n) {
      ec = to_error_code(n.error());
      return 0;
    }
    return *n;
  }

  // The throwing forms complete the concepts; this client only calls the
  // error_code forms above.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Deadline deadline() const { return deadline_ != nullptr ? *deadline_ : Deadline(inactivity_); }

  static boost::system::error_code to_error_code(const SocketFailure& failure) {
    if (failure.kind == SocketFailure::Kind::Timeout) return boost::beast::error::timeout;
    if (failure.kind == SocketFailure::Kind::Abandoned) return boost::asio::error::operation_aborted;
    if (failure.error_number != 0) return {failure.error_number, boost::system::system_category()};
    return boost::asio::error::connection_aborted;
  }

  TcpConnection* connection_;
  const Deadline* deadline_ = nullptr;
  std::chrono::milliseconds inactivity_{0};
};

}  // namespace tolmak::net
