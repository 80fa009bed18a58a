// One HTTPS GET on libcurl for artifact downloads: a fresh handle per call,
// https only (redirects too, at most 10), peer and host verified against the
// system trust store or a given PEM file, "Accept-Encoding: identity", an
// optional "Range: bytes=N-", the proxy environment as libcurl reads it.
// The response head is handed over once, at the first body byte (or at the
// end when there is no body); a refused head stops the transfer before any
// byte reaches the body callback. Heads of followed redirects never count.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolmak::net {

struct HttpsGetRequest {
  std::string url;
  std::uint64_t range_start = 0;                 // "Range: bytes=N-" when N > 0
  std::optional<std::filesystem::path> ca_file;  // none: the system's trust store
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds stall_timeout{60'000};  // no byte received for this long ends the call
  std::size_t buffer_size = 1u << 20;
};

struct HttpsHead {
  unsigned status = 0;
  std::optional<std::string> content_range;  // only when visible ASCII and tabs
};

// Each callback returns false to stop the transfer.
struct HttpsGetHandler {
  std::function<bool(const HttpsHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
  std::function<bool()> keep_going;  // polled between chunks and while waiting (about once a second)
};

enum class HttpsGetOutcome {
  Completed,  // the whole response was received
  Stopped,    // a callback returned false
  Stalled,    // no byte for stall_timeout
  Failed,     // connection, TLS, protocol or transfer failure (see text)
};

struct HttpsGetResult {
  HttpsGetOutcome outcome = HttpsGetOutcome::Failed;
  bool head_delivered = false;  // on_head was called and accepted
  std::string text;             // the failure's description
};

HttpsGetResult https_get(const HttpsGetRequest& request, const HttpsGetHandler& handler);

}  // namespace tolmak::net
