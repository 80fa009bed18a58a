/*
 * Performs one HTTPS GET with a libcurl easy handle. libcurl's header, write and progress
 * callbacks all share one Transfer record holding the handler, the head and the stop flags.
 * on_header tracks Content-Range for the latest response. on_body hands the head to on_head once,
 * through offer_head, before passing bytes on. on_progress detects stalls and polls keep_going.
 * After curl_easy_perform returns, the flags the callbacks set decide the outcome.
 */
#include "net/https_get.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "common/ascii.hpp"

namespace tolmak::net {
namespace {

using Steady = std::chrono::steady_clock;

// libcurl's process-wide set-up, once, before any handle (thread-safe since 7.84).
void global_init_once() {
  // A function-local static runs the lambda exactly once, even when the first calls arrive
  // concurrently.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Lives on https_get's stack for the whole of curl_easy_perform. stopped and stalled record why a
// callback aborted, because libcurl reports only a generic abort.
struct Transfer {
  const HttpsGetHandler* handler = nullptr;
  CURL* curl = nullptr;
  HttpsHead head;
  bool head_offered = false;
  bool head_accepted = false;
  bool stopped = false;
  bool stalled = false;
  std::chrono::milliseconds stall_timeout{};
  // The stall clock starts when the Transfer is built, just before the transfer begins, and no
  // bytes have been counted yet.
  Steady::time_point last_byte = Steady::now();
  curl_off_t last_count = 0;
};

bool visible(std::string_view value) {
  for (unsigned char c : value) {
    // Only tab and bytes 32..126 pass.
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && text::equals_ignoring_ascii_case(line.substr(0, prefix.size()), prefix);
}

// libcurl calls this once per header line, status lines included, with the CRLF still attached.
// Returning n lets the transfer continue.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): nothing of the previous one counts.
    t->head.content_range.reset();
  } else if (starts_with_ignoring_case(line, "content-range:")) {
    // 14 is the length of "content-range:". For example, " bytes 100-199/200\r\n" trims to "bytes
    // 100-199/200".
    std::string_view value = line.substr(14);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (visible(value)) {
      t->head.content_range = std::string(value);
    } else {
      // A value with any other byte is dropped, not kept raw.
      t->head.content_range.reset();
    }
  }
  return n;
}

// The first call reads the response code of the last response, the one after any redirects. Later
// calls return the cached verdict. A missing on_head accepts.
bool offer_head(Transfer* t) {
  if (t->head_offered) return t->head_accepted;
  t->head_offered = true;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  t->head.status = static_cast<unsigned>(code);
  t->head_accepted = !t->handler->on_head || t->handler->on_head(t->head);
  if (!t->head_accepted) t->stopped = true;
  return t->head_accepted;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Returning anything other than n makes libcurl abort the transfer with a write error.
  if (!offer_head(t)) return 0;
  // on_body is called without checking that it is set, so it must be. keep_going is checked before
  // each chunk.
  if ((t->handler->keep_going && !t->handler->keep_going()) || !t->handler->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Steady::now();
  // Any change in the byte count resets the clock. With stall_timeout 60000 ms, a count stuck at
  // 5000 for 60 s sets stalled. A non-zero return aborts the transfer.
  if (received != t->last_count) {
    t->last_count = received;
    t->last_byte = now;
  } else if (now - t->last_byte >= t->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  if (t->handler->keep_going && !t->handler->keep_going()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpsGetResult https_get(const HttpsGetRequest& request, const HttpsGetHandler& handler) {
  global_init_once();
  HttpsGetResult result;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    result.text = "cannot create an HTTP client";
    return result;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (request.range_start > 0) {
    const std::string range = "Range: bytes=" + std::to_string(request.range_start) + "-";
    curl_slist* grown = curl_slist_append(headers.get(), range.c_str());
    // The append returns the list head. Releasing first keeps reset from freeing the list it is
    // about to hold. On failure, the old list stays.
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  }
  Transfer t;
  t.handler = &handler;
  t.curl = curl.get();
  t.stall_timeout = request.stall_timeout;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Both the first request and every redirect are limited to https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Stops libcurl from using signals, for example during name resolution timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress reporting must be on for on_progress to run at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    // A response without a body: its head is offered now.
    result.outcome = offer_head(&t) ? HttpsGetOutcome::Completed : HttpsGetOutcome::Stopped;
  } else if (t.stalled) {
    result.outcome = HttpsGetOutcome::Stalled;
    result.text = "no data received for " + std::to_string(request.stall_timeout.count()) + " ms";
  } else if (t.stopped) {
    result.outcome = HttpsGetOutcome::Stopped;
  } else {
    result.outcome = HttpsGetOutcome::Failed;
    result.text = curl_easy_strerror(code);
    // libcurl's general message comes first, followed by its detailed error text when there is
    // any.
    if (error_buffer[0] != '\0') result.text += std::string(": ") + error_buffer;
  }
  result.head_delivered = t.head_offered && t.head_accepted;
  return result;
}

}  // namespace tolmak::net
