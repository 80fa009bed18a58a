/*
 * Checks the gateway's answer builders. Each error kind and each route error becomes a status plus
 * a JSON body, in one of two shapes chosen by the Face. Relayed upstream answers get one of two
 * fixed content types. Buffered and JSON answers declare their byte length, while error and
 * relayed answers leave it unset. Every body is read back through body_of, which drains the
 * response's reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/body_reading.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_response.hpp"
#include "support/scripted_reader.hpp"

namespace tolmak::gateway {
namespace {

using scripted::drain;

// The only two Content-Type strings the builders emit; an upstream type is mapped to one of these
// and never passed through.
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kEvents = "text/event-stream; charset=utf-8";

// Reads the body to its end and fails the current test if the reader reports an error;
// response.body must be set.
std::string body_of(net::ServerResponse& response) {
  auto drained = drain(*response.body, 4096);
  EXPECT_FALSE(drained.error);
  return drained.bytes;
}

// The openai body carries the kind's code under the generic gateway_error type. The anthropic body
// has no code, so every kind shares one anthropic body and differs there only by status.
TEST(GatewayErrorTest, EveryKindHasItsStatusAndCodeInBothShapes) {
  struct Case {
    GatewayError kind;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {GatewayError::RequestTooLarge, 400, "request_too_large"},
      {GatewayError::InvalidRequest, 400, "invalid_request"},
      {GatewayError::UpstreamUnavailable, 503, "upstream_unavailable"},
      {GatewayError::UpstreamResponseTooLarge, 502, "upstream_response_too_large"},
      {GatewayError::InvalidUpstreamResponse, 502, "invalid_upstream_response"},
      {GatewayError::Internal, 500, "gateway_error"},
      {static_cast<GatewayError>(255), 500, "gateway_error"},  // not a kind: answered as an internal failure
  };
  for (const auto& c : cases) {
    // Tags failures with the kind's number so the failing row, including the out-of-range 255, can
    // be told apart.
    SCOPED_TRACE(static_cast<int>(c.kind));

    auto openai = gateway_error_response(c.kind, Face::openai);
    EXPECT_EQ(openai.status, c.status);
    EXPECT_EQ(openai.content_type, kJson);
    EXPECT_FALSE(openai.content_length);
    EXPECT_EQ(body_of(openai), R"({"error":{"code":")" + c.code +
                                   R"(","message":"The local gateway could not complete this request.","type":"gateway_error"}})");

    auto anthropic = gateway_error_response(c.kind, Face::anthropic);
    EXPECT_EQ(anthropic.status, c.status);
    EXPECT_EQ(anthropic.content_type, kJson);
    EXPECT_FALSE(anthropic.content_length);
    EXPECT_EQ(body_of(anthropic),
              R"({"error":{"message":"The local gateway could not complete this request.","type":"api_error"},"type":"error"})");
  }
}

// Route errors keep the caller's status and code and use the invalid_request_error type; the
// anthropic shape again drops the code.
TEST(GatewayErrorTest, RouteErrorsSayTheRouteIsUnavailable) {
  struct Case {
    std::uint16_t status;
    std::string code;
    Face face;
    std::string body;
  };
  const std::vector<Case> cases = {
      {404, "not_found", Face::openai,
       R"({"error":{"code":"not_found","message":"The requested route is unavailable.","type":"invalid_request_error"}})"},
      {503, "gateway_busy", Face::openai,
       R"({"error":{"code":"gateway_busy","message":"The requested route is unavailable.","type":"invalid_request_error"}})"},
      {503, "gateway_busy", Face::anthropic,
       R"({"error":{"message":"The requested route is unavailable.","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = route_error_response(c.status, c.code, c.face);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, kJson);
    EXPECT_FALSE(response.content_length);
    EXPECT_EQ(body_of(response), c.body);
  }
}

// The inner quotes come back escaped as \", so a text containing quotes still yields valid JSON.
TEST(GatewayErrorTest, ErrorBodiesEscapeTheirTextsAsJson) {
  // Authentication answers reuse the shapes with their own texts.
  EXPECT_EQ(shaped_error_body(Face::openai, "invalid_api_key", "say \"no\"", "authentication_error"),
            R"({"error":{"code":"invalid_api_key","message":"say \"no\"","type":"authentication_error"}})");
}

// Matching is case-sensitive and anchored at byte zero, so a leading space or other letter case
// falls back to JSON. The upstream's own charset is never kept.
TEST(RelayContentTypeTest, OnlyAnExactEventStreamPrefixIsSentAsAStream) {
  struct Case {
    std::string relay_type;
    std::string_view header;
  };
  const std::vector<Case> cases = {
      {"text/event-stream", kEvents},
      {"text/event-stream; charset=utf-8", kEvents},
      {"text/event-stream;charset=latin1;x=y", kEvents},
      {"text/event-streamed", kEvents},  // the rule looks at the first 17 bytes only
      {"Text/Event-Stream", kJson},
      {"TEXT/EVENT-STREAM", kJson},
      {"text/event-strea", kJson},  // only 16 bytes
      {" text/event-stream", kJson},
      {"application/json", kJson},
      {"application/json; charset=latin1", kJson},
      {"text/plain", kJson},
      {"text/html; charset=utf-8", kJson},
      {"", kJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_type);
    // Both the bare helper and the full relay path are checked, so the relay applies the same rule
    // to the upstream's Content-Type header.
    EXPECT_EQ(relay_content_type_header(c.relay_type), c.header);
    net::StreamingResponse answer;
    answer.status = 201;
    answer.headers = {{"Content-Type", c.relay_type}};
    answer.body = std::make_unique<BytesReader>("abc");
    auto response = relay_upstream_response(std::move(answer), false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->content_type, c.header);
  }
}

// A buffered body declares its size: {"x":1} is 7 bytes, giving content_length 7. The relayed
// stream below has none, even though its body is fixed.
TEST(BufferedResponseTest, PassesStatusBodyAndDeclaredLength) {
  auto with_length = buffered_json_response(404, R"({"x":1})");
  EXPECT_EQ(with_length.status, 404);
  EXPECT_EQ(with_length.content_type, kJson);
  EXPECT_EQ(with_length.content_length, 7u);
  EXPECT_EQ(body_of(with_length), R"({"x":1})");

  net::StreamingResponse stream;
  stream.status = 200;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  stream.body = std::make_unique<BytesReader>("data: 1\n\n");
  auto without_length = relay_upstream_response(std::move(stream), true);
  ASSERT_TRUE(without_length);
  EXPECT_EQ(without_length->content_type, kEvents);
  EXPECT_FALSE(without_length->content_length);
  EXPECT_EQ(body_of(*without_length), "data: 1\n\n");
}

// A value is passed through with its declared length intact. An error is rendered as
// gateway_error_response would in the face given, so the code shows here because the face is
// openai.
TEST(GatewayResultResponseTest, WritesEitherTheResponseOrTheErrorInTheRouteShape) {
  auto relayed = gateway_result_response(buffered_json_response(200, "{}"), Face::anthropic);
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.content_length, 2u);
  EXPECT_EQ(body_of(relayed), "{}");

  auto failed = gateway_result_response(std::unexpected(GatewayError::InvalidRequest), Face::openai);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(body_of(failed),
            R"({"error":{"code":"invalid_request","message":"The local gateway could not complete this request.","type":"gateway_error"}})");
}

// Keys are sorted at every depth, so b,a becomes a,b and d,c becomes c,d. The é is kept as raw
// UTF-8, and the declared length counts bytes (expected.size()), not characters.
TEST(JsonResponseTest, WritesCompactSortedJsonAndDeclaresItsLength) {
  const json::Value value = json::parse(R"({"b":1,"a":{"d":[1,"é"],"c":null}})").value();
  auto response = json_response(value);
  const std::string expected = R"({"a":{"c":null,"d":[1,"é"]},"b":1})";
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, kJson);
  EXPECT_EQ(response.content_length, expected.size());
  EXPECT_EQ(body_of(response), expected);
}

}  // namespace
}  // namespace tolmak::gateway
