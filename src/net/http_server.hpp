// Small blocking HTTP/1.1 server for loopback, on Boost.Beast over our own
// sockets. One thread calls receive(): it polls the listening socket and every
// connection still sending its request head, never blocking on one client, and
// hands out complete heads one at a time, in passes: one poll of every socket,
// then what that poll brought, at most one request from each connection (those
// on trusted connections first), before the next poll. A request a client
// pipelined behind its last one takes its turn in the pass after its connection
// comes back, so no client's buffered requests hold up the others. Each
// ServerRequest can then be answered on any thread: its body is read only when
// asked for (with the interim 100 Continue at that moment), and the answer is
// written from a ByteReader. A keep-alive connection goes back to the receiving
// thread after its answer, and its next request is taken only once the earlier
// answers have left the socket (a client that does not read stalls only
// itself); a request whose body was not read to its end closes its connection,
// and the receiving thread drains what the client still sends before the close.
// A client that shuts its sending side after a whole head still gets its
// answer; the connection then closes.
//
// Every client connection the server holds (waiting for a head, kept alive,
// draining after its last answer, or carrying a request handed out) counts
// against one cap, sized at bind from the descriptor limit in force so that
// the cap, and the small margin past it, are reached before the process
// runs out of descriptors. Past the cap the connection that costs least to
// end makes room; at the bound, when none may end, newcomers wait to be
// accepted; see HttpServerLimits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "platform/tcp_connection.hpp"

namespace tolmak::net {

struct HttpServerLimits {
  std::size_t header_bytes = 16 * 1024;             // a longer head is refused
  std::chrono::milliseconds head_timeout{30'000};   // from a connection's first byte (or accept) to its complete head
  std::chrono::milliseconds idle_timeout{60'000};   // a kept-alive connection waiting for its next request
  std::chrono::milliseconds io_timeout{60'000};     // longest pause while reading a body or writing an answer
  // The cap on client connections held at once. Past it, connections end in
  // this order to make room: one that has sent nothing for a second since it
  // was accepted; else the one whose head has been incomplete longest (kept
  // alive, or accepted over a second ago); else one whose last answer is out
  // and which is only being drained; else the untrusted kept-alive one that
  // has waited longest for its next request (new connections are taken before
  // such connections are read, so a next request already sent may go
  // unanswered, as a pipelined one does); else the untrusted one whose next
  // request, pipelined behind its last, has waited longest for its turn (its
  // client retries what went unanswered); else one accepted within the last
  // second that has sent nothing yet or only part of its head, the longest
  // waiting first (since its first byte, or its accept). Kept-alive
  // connections end in order: the client reads every answer given and then an
  // end of stream, not a reset. A connection whose request has been handed
  // out, or parsed to be handed out, is never ended for room, nor a trusted
  // one (see ServerRequest::trust_connection), idle, with a pipelined request
  // waiting or with its next head under way (but see every_client_trusted).
  //
  // A new connection that brought a whole request ends only what goes
  // before a new one; when nothing does, it takes a seat of a margin past
  // the cap (a quarter of the reserve, or of the cap if less) rather than
  // end a new or trusted connection. A new one that sent nothing ends at
  // most a new one, itself included. Cap and margin together are the bound:
  // the server never holds more. At the bound a newcomer is taken only once
  // a connection that may end for it (any of the order above) has made
  // room; when none may, the server stops accepting, and newcomers wait in
  // the listen queue, neither reset nor taken, until a seat frees. When
  // accepting fails for lack of descriptors, a connection ends in the same
  // way and the accept is tried again.
  std::size_t max_connections = 1024;
  // Descriptors left to the rest of the process (its files, its own outgoing
  // connections, the window): the cap also stays this far below the soft
  // descriptor limit in force when the server is bound.
  std::size_t reserved_descriptors = 256;
  // The caller trusts every client alike (it checks no key, so none can be
  // told apart): every connection is trusted from the start, and at the
  // bound trusted kept-alive connections end for a newcomer too, after the
  // order above, the one that has waited longest first, so that no one
  // client's kept-alive connections can hold every seat.
  bool every_client_trusted = false;
};

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// One answer. `content_type` is the only header of the caller's own (none
// when empty); the server adds the framing: Content-Length when
// `content_length` is known, else chunked (HTTP/1.1) or close-delimited.
struct ServerResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::unique_ptr<ByteReader> body;  // null: empty body
  std::optional<std::uint64_t> content_length;
};

// One received request and its connection. Owned by whoever answers it;
// destroying it unanswered closes the connection. Header names and values
// live in storage that is zeroed when freed (they may carry API keys) and
// stay valid as long as the request.
class ServerRequest {
 public:
  struct Impl;
  explicit ServerRequest(std::unique_ptr<Impl> impl);
  ~ServerRequest();
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  std::string_view method() const;
  std::string_view target() const;
  const std::vector<HeaderField>& headers() const;  // in arrival order, as received

  // Up to buffer.size() body bytes (de-chunked); 0 at the end of the body.
  // Errors ("request body read timed out", "request body malformed",
  // "request connection failed") repeat on every later call.
  std::expected<std::size_t, ReadError> read_body(std::span<char> buffer);

  // Watches the client's connection while this request is being answered:
  // a wait made on its behalf (the call to an upstream server) stops once
  // the client shuts its sending side or resets. Watches nothing after the
  // answer; valid as long as the request.
  platform::HangupWatch client_watch() const;

  // Marks the connection as one whose client proved it may be served (the
  // caller's own check, such as a key): it never ends to make room for
  // another, unless the server trusts every client alike (see
  // HttpServerLimits), and its requests are handed out before the others
  // found in the same pass. Lasts as long as the connection, whatever its
  // later requests show.
  void trust_connection();

  // Ends the connection without an answer (its client has gone): nothing is
  // written, our side closes in order and what the client still sends is
  // drained. Does nothing once an answer has been written.
  void close_unanswered();

  // Writes the answer; only the first call writes. Returns false when the
  // answer could not be written whole. A body reader error or a body shorter
  // than its declared length cut the answer short: the connection's sending
  // side closes without the terminal chunk (never kept alive), so the client
  // receives every byte sent and then sees the answer incomplete. A write
  // failure resets the connection. Called on the thread that calls receive()
  // (between its calls too), it never waits: an answer that does not fit into
  // the socket at once resets the connection (such answers should have their
  // body at hand).
  bool respond(ServerResponse response);

 private:
  std::unique_ptr<Impl> impl_;
};

enum class ServerBindError {
  AddressInUse,
  Failed,
};

struct ServerFailure {
  std::string what;  // for logs and tests
};

// Owns the listening socket, the connections still sending their heads or
// waiting for their next request, and those being drained after their last
// answer.
// Requests already handed out keep working after the server is gone; their
// connections are then closed after the answer.
class HttpServer {
 public:
  struct Impl;
  // Binds 127.0.0.1:`port` (0: any free port).
  static std::expected<std::unique_ptr<HttpServer>, ServerBindError> bind(std::uint16_t port,
                                                                          HttpServerLimits limits = {});
  explicit HttpServer(std::unique_ptr<Impl> impl);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // The count past which held connections make room, as sized at bind.
  std::size_t connection_cap() const;
  // The most it ever holds: the cap and the margin past it.
  std::size_t connection_bound() const;

  // Waits at most `wait` for the next complete request head; null when none
  // arrived in time. Passing failures (no descriptors left for now and the
  // like) back off and count as "none"; any other failure is returned.
  std::expected<std::unique_ptr<ServerRequest>, ServerFailure> receive(std::chrono::milliseconds wait);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolmak::net
