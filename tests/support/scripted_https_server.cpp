#include "scripted_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tolmak::testing {

// Frees the context when the server is destroyed; ctx stays null if construction throws before the
// context is made, which SSL_CTX_free accepts.
struct ScriptedHttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

// Deleters so generated keys and certificates are freed on every path, including the throws in
// make_certificate and the constructor.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds the extension from OpenSSL config text with both issuer and subject set in the context,
// which "hash" and "keyid:always" need to compute key identifiers. Config text that cannot be
// parsed throws.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `signer` (itself when `issuer` is null).
Cert make_certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* common_name, long serial, bool ca) {
  Cert cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, so small clock differences do not reject it, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject.
  X509* signer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert));
  add_extension(cert.get(), signer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), signer_cert, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  if (!ca) {
    add_extension(cert.get(), signer_cert, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer_cert, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) throw std::runtime_error("certificate signature");
  return cert;
}

// SSL_write takes an int length, so each call sends at most 1 MiB; for example, 3.5 MiB takes four
// calls. Returns false on any failed write, such as a peer that hung up.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1u << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Skips the request line, then checks each CRLF-terminated line for a name equal to lower_name
// after ASCII lowercasing. The first match wins. Leading spaces and tabs are stripped from the
// value but trailing ones are kept, so "Range:  bytes=100-" gives "bytes=100-". A last line
// without CRLF is read to the end of the string.
std::optional<std::string> header_value(const std::string& head, const std::string& lower_name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name == lower_name) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
      }
    }
    at = end;
  }
  return std::nullopt;
}

// A zero-timeout linger makes the later close() send a reset instead of a normal end; the worker
// lambda in serve() does that close after answer returns.
void reset_connection(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

ScriptedHttpsServer::ScriptedHttpsServer(std::filesystem::path root, const std::filesystem::path& ca_out)
    : root_(std::move(root)), tls_(std::make_unique<Tls>()) {
  // A client that hangs up mid-answer must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) throw std::runtime_error("key generation");
  // Serial 1 for the CA and 2 for the leaf keep the two certificates distinct under the same
  // issuer.
  Cert ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, "tolmak test CA", 1, true);
  Cert leaf = make_certificate(leaf_key.get(), ca_key.get(), ca.get(), "127.0.0.1", 2, false);
  // Only the CA is written out, so a client trusts the leaf only through that file.
  FILE* out = std::fopen(ca_out.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write the CA file");
  PEM_write_X509(out, ca.get());
  std::fclose(out);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key.get()) != 1) {
    throw std::runtime_error("TLS context");
  }

  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads it back.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, after the context, listener and port that serve() and answer() read are set.
  thread_ = std::thread([this] { serve(); });
}

// Order matters. Setting stopping_ and shutting down the listener ends the accept loop, which
// polls at least every 100 ms. Joining it first means no worker can be added after the swap below.
// Shutting down open sockets makes blocked TLS reads and writes in workers fail and return.
// Workers are joined only after the lock is released, because each worker takes mutex_ to remove
// its socket before it exits.
ScriptedHttpsServer::~ScriptedHttpsServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listener_);
}

std::string ScriptedHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Appends to any queue already set for the path rather than replacing it.
void ScriptedHttpsServer::script(const std::string& path, std::vector<HttpsFault> faults) {
  std::lock_guard lock(mutex_);
  for (auto& f : faults) faults_[path].push_back(std::move(f));
}

std::vector<HttpsRequestLog> ScriptedHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Each request consumes at most one fault; nullopt means the normal answer.
std::optional<HttpsFault> ScriptedHttpsServer::next_fault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  HttpsFault f = std::move(it->second.front());
  it->second.pop_front();
  return f;
}

void ScriptedHttpsServer::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout lets the loop see stopping_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A connection accepted after stop was requested is closed without an answer.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] {
      answer(fd);
      std::lock_guard inner(mutex_);
      // The socket is removed from open_fds_ and closed under the same lock, so the destructor
      // never shuts down a descriptor number that has already been closed and possibly reused.
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      ::close(fd);
    });
  }
}

void ScriptedHttpsServer::answer(int fd) {
  // The SSL object is freed on every return; the socket itself is closed by the worker in serve().
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->ctx), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  std::string head;
  char buffer[4096];
  // Reads until the blank line or 64 KiB. Body bytes that arrive with the head are read and
  // ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // The target lies between the first two spaces, and the query is dropped: "GET /d/f.bin?x=1
  // HTTP/1.1" gives path "/d/f.bin".
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  const std::string path = target.substr(0, target.find('?'));
  const auto range = header_value(head, "range");
  {
    std::lock_guard lock(mutex_);
    // Logged before the fault is taken, so requests answered by any fault, Reset included, still
    // appear.
    requests_.push_back({path, range, header_value(head, "accept-encoding"), std::chrono::system_clock::now()});
  }
  const std::optional<HttpsFault> fault = next_fault(path);
  using K = HttpsFault::Kind;
  auto kind_is = [&](K k) { return fault && fault->kind == k; };
  // Sends a bodiless answer, then a TLS close_notify.
  auto simple = [&](unsigned status, const std::string& extra) {
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" + extra +
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(ssl.get(), response.data(), response.size());
    SSL_shutdown(ssl.get());
  };
  // Nothing is written. The reset happens when the worker closes the socket.
  if (kind_is(K::Reset)) return reset_connection(fd);
  if (kind_is(K::Status)) return simple(fault->status, "");
  if (kind_is(K::Redirect)) return simple(302, "Location: " + fault->location + "\r\nContent-Range: " + fault->header + "\r\n");

  // The leading slash is dropped because joining an absolute path would replace root_.
  const std::filesystem::path file = root_ / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  // Paths containing ".." and files that cannot be opened both get 404.
  if (path.find("..") != std::string::npos || !in) return simple(404, "");
  const std::uint64_t size = std::filesystem::file_size(file);
  std::uint64_t offset = 0;
  // stoull stops at the '-', so "bytes=400-" gives 400. IgnoreRange keeps offset 0, which leads to
  // a full 200 answer.
  if (range && range->starts_with("bytes=") && !kind_is(K::IgnoreRange)) offset = std::stoull(range->substr(6));
  if (offset >= size && offset > 0) return simple(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
  const std::uint64_t extra = kind_is(K::LongBody) ? fault->bytes : 0;
  // Content-Length counts the remaining file bytes plus any LongBody extra: size 1000, offset 400
  // and 50 extra give 650.
  const std::uint64_t body = size - offset + extra;
  // Any nonzero offset gives 206 with "bytes 400-999/1000" for the example above, unless
  // ContentRange supplies its own header.
  std::string response = offset > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  if (offset > 0) {
    response += "Content-Range: " +
                (kind_is(K::ContentRange) ? fault->header
                                          : "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                                                std::to_string(size)) +
                "\r\n";
  }
  // Without Content-Length the client can only find the body's end when the connection closes.
  if (!kind_is(K::ShortBody)) response += "Content-Length: " + std::to_string(body) + "\r\n";
  response += "Connection: close\r\n\r\n";
  if (!write_all(ssl.get(), response.data(), response.size())) return;

  std::uint64_t limit = body;  // body bytes to send before closing
  // ShortBody and CutAfter stop early: a 650-byte body with bytes 100 sends 100.
  if (kind_is(K::ShortBody) || kind_is(K::CutAfter)) limit = std::min(body, fault->bytes);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> chunk(1u << 20);
  std::uint64_t sent = 0;
  // Also stops when the destructor sets stopping_.
  while (sent < limit && !stopping_) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - sent));
    if (kind_is(K::Trickle)) {
      // The piece is at least 1 byte, so a zero size still makes progress; the pause comes before
      // every piece.
      piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, std::max<std::uint64_t>(fault->bytes, 1)));
      std::this_thread::sleep_for(fault->pause);
    }
    // Trims pieces so that one ends exactly at fault->bytes; with bytes 300 the first piece is
    // 300, then the pause, then full pieces.
    if (kind_is(K::Stall) && sent < fault->bytes) piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, fault->bytes - sent));
    std::size_t filled = 0;
    // File bytes are read only while any remain. Beyond them, LongBody extras are sent as 'X'
    // padding filled in below.
    if (sent < size - offset) {
      in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece, size - offset - sent)));
      filled = static_cast<std::size_t>(in.gcount());
    }
    std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(filled), chunk.begin() + static_cast<std::ptrdiff_t>(piece), 'X');
    if (!write_all(ssl.get(), chunk.data(), piece)) return;
    sent += piece;
    if (kind_is(K::Stall) && sent == fault->bytes) {
      // Waits in 20 ms steps that check stopping_, so the destructor does not wait out a long
      // pause.
      for (auto waited = std::chrono::milliseconds(0); waited < fault->pause && !stopping_; waited += std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  if (kind_is(K::CutAfter)) return;  // closed without a TLS close: the body is cut short
  // A complete body ends with a TLS close_notify.
  SSL_shutdown(ssl.get());
}

}  // namespace tolmak::testing
