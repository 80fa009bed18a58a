#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/bytes_reader.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_response.hpp"
#include "support/scripted_reader.hpp"

namespace tolmak::gateway {
namespace {

using scripted::drain;

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kEvents = "text/event-stream; charset=utf-8";

std::string body_of(GatewayHttpResponse& response) {
  auto drained = drain(*response.body, 4096);
  EXPECT_FALSE(drained.error);
  return drained.bytes;
}

TEST(GatewayErrorTest, EveryKindHasItsStatusAndCodeInBothShapes) {
  struct Case {
    int kind;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {0, 500, "gateway_error"},  {1, 500, "gateway_error"},
      {2, 500, "gateway_error"},  {3, 500, "gateway_error"},
      {4, 500, "gateway_error"},  {5, 500, "gateway_error"},
      {6, 500, "gateway_error"},  {7, 500, "gateway_error"},
      {8, 400, "request_too_large"},
      {9, 400, "invalid_request"},
      {10, 503, "upstream_unavailable"},
      {11, 502, "upstream_response_too_large"},
      {12, 502, "invalid_upstream_response"},
      {13, 500, "gateway_error"},  // outside the table: answered like a start kind
      {255, 500, "gateway_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto kind = static_cast<GatewayError>(c.kind);

    auto openai = gateway_error_response(kind, false);
    EXPECT_EQ(openai.status, c.status);
    EXPECT_EQ(openai.content_type, kJson);
    EXPECT_FALSE(openai.content_length);
    EXPECT_EQ(body_of(openai), R"({"error":{"code":")" + c.code +
                                   R"(","message":"The local gateway could not complete this request.","type":"gateway_error"}})");

    auto anthropic = gateway_error_response(kind, true);
    EXPECT_EQ(anthropic.status, c.status);
    EXPECT_EQ(anthropic.content_type, kJson);
    EXPECT_FALSE(anthropic.content_length);
    EXPECT_EQ(body_of(anthropic),
              R"({"error":{"message":"The local gateway could not complete this request.","type":"api_error"},"type":"error"})");
  }
}

TEST(GatewayErrorTest, RouteErrorsSayTheRouteIsUnavailable) {
  struct Case {
    std::uint16_t status;
    std::string code;
    bool anthropic;
    std::string body;
  };
  const std::vector<Case> cases = {
      {404, "not_found", false,
       R"({"error":{"code":"not_found","message":"The requested route is unavailable.","type":"invalid_request_error"}})"},
      {503, "gateway_busy", false,
       R"({"error":{"code":"gateway_busy","message":"The requested route is unavailable.","type":"invalid_request_error"}})"},
      {503, "gateway_busy", true,
       R"({"error":{"message":"The requested route is unavailable.","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = route_error_response(c.status, c.code, c.anthropic);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, kJson);
    EXPECT_FALSE(response.content_length);
    EXPECT_EQ(body_of(response), c.body);
  }
}

TEST(GatewayErrorTest, ErrorBodiesEscapeTheirTextsAsJson) {
  // Authentication answers reuse the shapes with their own texts.
  EXPECT_EQ(shaped_error_body(false, "invalid_api_key", "say \"no\"", "authentication_error"),
            R"({"error":{"code":"invalid_api_key","message":"say \"no\"","type":"authentication_error"}})");
}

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
    EXPECT_EQ(relay_content_type_header(c.relay_type), c.header);
    auto response = send_relay_response(relay_response_from_bytes(201, c.relay_type, "abc"));
    EXPECT_EQ(response.content_type, c.header);
  }
}

TEST(SendRelayResponseTest, PassesStatusBodyAndDeclaredLength) {
  auto with_length = send_relay_response(relay_response_from_bytes(404, "application/json", R"({"x":1})"));
  EXPECT_EQ(with_length.status, 404);
  EXPECT_EQ(with_length.content_length, 7u);
  EXPECT_EQ(body_of(with_length), R"({"x":1})");

  RelayResponse unknown_length{200, "text/event-stream", std::make_unique<BytesReader>("data: 1\n\n"), std::nullopt};
  auto without_length = send_relay_response(std::move(unknown_length));
  EXPECT_EQ(without_length.content_type, kEvents);
  EXPECT_FALSE(without_length.content_length);
  EXPECT_EQ(body_of(without_length), "data: 1\n\n");
}

TEST(GatewayResultResponseTest, WritesEitherTheRelayOrTheErrorInTheRouteShape) {
  auto relayed = gateway_result_response(relay_response_from_bytes(200, "application/json", "{}"), true);
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.content_length, 2u);
  EXPECT_EQ(body_of(relayed), "{}");

  auto failed = gateway_result_response(std::unexpected(GatewayError::InvalidRequest), false);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(body_of(failed),
            R"({"error":{"code":"invalid_request","message":"The local gateway could not complete this request.","type":"gateway_error"}})");
}

TEST(JsonRelayResponseTest, WritesCompactSortedJsonAndDeclaresItsLength) {
  const json::Value value = json::parse(R"({"b":1,"a":{"d":[1,"é"],"c":null}})").value();
  BufferedAnswer answer = json_relay_response(value);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"a":{"c":null,"d":[1,"é"]},"b":1})");

  auto response = send_relay_response(relay_response_from_answer(std::move(answer)));
  EXPECT_EQ(response.content_type, kJson);
  EXPECT_EQ(response.content_length, std::string(R"({"a":{"c":null,"d":[1,"é"]},"b":1})").size());
}

}  // namespace
}  // namespace tolmak::gateway
