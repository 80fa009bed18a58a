/*
 * Builds RelayResponse values in two ways: from bytes already in memory, or by passing through an
 * upstream StreamingResponse whose body sits behind a LimitedUpstreamBody. Header helpers pick the
 * first matching header, clean the Content-Type and parse the Content-Length.
 * relay_upstream_response combines them and refuses an over-limit declared length before any body
 * byte is read.
 */
#include "gateway/relay_response.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "gateway/bytes_reader.hpp"
#include "gateway/limited_upstream_body.hpp"

namespace tolmak::gateway {
namespace {

// Only tab and bytes 0x20 through 0x7E pass; an empty string passes too.
bool visible_ascii_or_tab(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

RelayResponse relay_response_from_bytes(std::uint16_t status, std::string_view content_type, std::string body) {
  // The length is measured before the body is moved into the BytesReader.
  const auto length = static_cast<std::uint64_t>(body.size());
  return RelayResponse{status, std::string(content_type), std::make_unique<BytesReader>(std::move(body)), length};
}

std::optional<std::string_view> first_header(const net::StreamingResponse& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (text::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string relay_content_type(std::optional<std::string_view> header_value) {
  if (!header_value) return "application/json";
  if (visible_ascii_or_tab(*header_value)) return std::string(*header_value);
  return "application/json";
}

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> header_value) {
  if (!header_value || !visible_ascii_or_tab(*header_value)) return std::nullopt;
  return text::parse_unsigned_decimal(*header_value);
}

std::expected<RelayResponse, GatewayError> relay_upstream_response(net::StreamingResponse answer, bool streaming) {
  const std::uint64_t limit = streaming ? kUpstreamStreamLimit : kUpstreamBodyLimit;
  const std::optional<std::uint64_t> declared = parse_content_length(first_header(answer, "Content-Length"));
  // Refused before a byte of the body is read; the answer (and its connection) is released here.
  if (declared && *declared > limit) return std::unexpected(GatewayError::UpstreamResponseTooLarge);
  RelayResponse relay;
  relay.status = static_cast<std::uint16_t>(answer.status);
  // The cleaned type is stored as it is; unlike the header form, it keeps its parameters.
  relay.content_type = relay_content_type(first_header(answer, "Content-Type"));
  relay.content_length = declared;
  // An absent upstream body is replaced by an empty reader, so the limiter always has an inner
  // reader to call.
  std::unique_ptr<ByteReader> inner = answer.body ? std::move(answer.body) : std::make_unique<BytesReader>(std::string());
  relay.body = std::make_unique<LimitedUpstreamBody>(std::move(inner), limit);
  return relay;
}

}  // namespace tolmak::gateway
