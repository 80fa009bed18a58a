// Calls to the local inference server's API for the acceptance run: one fresh
// loopback connection per call, one time-out over the whole exchange, no
// redirects, no retries, every status an answer. Calls keep nothing and may
// run on any thread at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_reader.hpp"
#include "common/json.hpp"

namespace tolmak::protocol {

struct AcceptanceRunConfig {
  std::chrono::milliseconds timeout{120'000};  // bounds each exchange, connect to last body byte
  std::uint16_t port = 18081;
};

enum class LocalApiEndpoint : std::uint8_t { Health, Models, ChatCompletions };

// "/health", "/v1/models", "/v1/chat/completions"; also the issue path of
// answers judged at that endpoint.
std::string_view endpoint_path(LocalApiEndpoint endpoint);

// A body is read only while it stays shorter than this many bytes.
inline constexpr std::size_t kLocalApiBodyLimit = 2'097'152;

struct LocalApiResponse {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8, shorter than kLocalApiBodyLimit

  bool operator==(const LocalApiResponse&) const = default;
};

enum class LocalApiRequestError : std::uint8_t {
  RequestFailed,       // nothing answered: refused, reset, malformed, or timed out before the head
  ResponseUnreadable,  // the head arrived but the body did not read as text within the limit and time
};

using LocalApiOutcome = std::expected<LocalApiResponse, LocalApiRequestError>;

// GET the endpoint, with no body.
LocalApiOutcome get_local_api_endpoint(const AcceptanceRunConfig& config, LocalApiEndpoint endpoint);

// POST the value, written compactly with sorted keys, to the chat endpoint as
// "application/json".
LocalApiOutcome post_local_chat_completions(const AcceptanceRunConfig& config, const json::Value& body);

// Reads a whole body as UTF-8 text. Unreadable: a declared or actual length
// of kLocalApiBodyLimit bytes or more, invalid UTF-8, or any read error.
// `declared_length` is the answer's Content-Length, when it has one.
std::expected<LocalApiResponse, LocalApiRequestError> read_local_api_body(std::uint16_t status, ByteReader& body,
                                                                          std::optional<std::uint64_t> declared_length);

}  // namespace tolmak::protocol
