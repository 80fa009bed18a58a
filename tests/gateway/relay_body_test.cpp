/*
 * Tests how an upstream answer is relayed to the client, and how a body is read whole.
 * relay_upstream_response takes a net::StreamingResponse and returns either a relayed response
 * (status, normalised content type, optional declared length, body reader) or a GatewayError. The
 * streaming flag picks the size limit: 8388608 bytes when false, 33554432 when true. A declared
 * Content-Length above the limit is refused before the body is read. Otherwise the body is served
 * under a byte budget that fails with kUpstreamLimitExceeded once the upstream proves longer.
 * Scripted readers record their reads in a ReaderLog, so tests can prove when the upstream was or
 * was not touched.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/body_reading.hpp"
#include "gateway/gateway_response.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "support/scripted_reader.hpp"

namespace tolmak::gateway {
namespace {

using scripted::drain;
using scripted::GeneratedReader;
using scripted::ReaderLog;
using scripted::ScriptedReader;
using scripted::ScriptError;

// Builds the upstream answer each test feeds in. The body reader is moved in, so the relay takes
// ownership of it.
net::StreamingResponse upstream_answer(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
                                       std::unique_ptr<ByteReader> body) {
  net::StreamingResponse answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.body = std::move(body);
  return answer;
}

// A 404 keeps its status and its own body, and the content type gains a charset parameter. With no
// Content-Length header, content_length stays empty. Draining in 3-byte reads checks that the body
// survives several small reads.
TEST(RelayUpstreamResponseTest, PassesAnErrorStatusWithItsOwnBody) {
  auto relay = relay_upstream_response(
      upstream_answer(404, {{"Content-Type", "application/json"}},
                      std::make_unique<BytesReader>(R"({"error":"nope"})")),
      false);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->status, 404);
  EXPECT_EQ(relay->content_type, "application/json; charset=utf-8");
  EXPECT_FALSE(relay->content_length);
  EXPECT_EQ(drain(*relay->body, 3).bytes, R"({"error":"nope"})");
}

TEST(RelayUpstreamResponseTest, ContentTypeFromTheFirstHeaderWhenPrintable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
  };
  // By these cases, a value counts only if it holds printable ASCII, tab or space. A UTF-8 byte, a
  // control byte or DEL falls back to application/json, just as a missing header does, while an
  // empty value stays empty. Header names match in any case, and the first match wins.
  const std::vector<Case> cases = {
      {"absent", {}, "application/json"},
      {"empty", {{"Content-Type", ""}}, ""},
      {"with parameters", {{"content-type", "text/event-stream; charset=utf-8"}}, "text/event-stream; charset=utf-8"},
      {"tab and spaces", {{"Content-Type", "text/plain;\tq=1 x"}}, "text/plain;\tq=1 x"},
      {"byte above 0x7E", {{"Content-Type", "text/event-stream; x=\xC3\xA9"}}, "application/json"},
      {"control byte", {{"Content-Type", "text/event-stream\x01"}}, "application/json"},
      {"DEL", {{"Content-Type", "text/html\x7F"}}, "application/json"},
      {"first of two", {{"CONTENT-TYPE", "text/event-stream"}, {"Content-Type", "text/html"}}, "text/event-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = upstream_answer(200, c.headers, std::make_unique<BytesReader>(""));
    // Checks both steps against each other: relay_content_type picks the value, and the relayed
    // response must carry exactly what relay_content_type_header makes of it.
    EXPECT_EQ(relay_content_type(first_header(answer, "Content-Type")), c.content_type);
    auto relay = relay_upstream_response(std::move(answer), true);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->content_type, relay_content_type_header(c.content_type));
  }
}

TEST(RelayUpstreamResponseTest, DeclaredLengthWithinTheLimitIsPassedOnAndAboveItRefusedUnread) {
  struct Case {
    std::string value;
    bool streaming;
    std::optional<std::uint64_t> declared;  // when passed
    bool refused;
  };
  // 8388609 is refused when buffered but passes when streaming. A leading "+" and leading zeros
  // are accepted, as in "0000512" giving 512. The largest uint64 parses and is then refused, while
  // one more overflows, does not count and leaves the body unlimited by the header.
  const std::vector<Case> cases = {
      {"8388608", false, 8388608, false},
      {"8388609", false, std::nullopt, true},
      {"33554432", true, 33554432, false},
      {"33554433", true, std::nullopt, true},
      {"8388609", true, 8388609, false},
      {"+512", false, 512, false},
      {"0000512", false, 512, false},
      {"0", false, 0, false},
      {"18446744073709551615", true, std::nullopt, true},
      // Values that do not count are treated as absent.
      {"18446744073709551616", false, std::nullopt, false},
      {"-5", false, std::nullopt, false},
      {"+", false, std::nullopt, false},
      {"-", false, std::nullopt, false},
      {"++5", false, std::nullopt, false},
      {"5a", false, std::nullopt, false},
      {"5 1", false, std::nullopt, false},
      {" 5", false, std::nullopt, false},
      {"5\t", false, std::nullopt, false},
      {"", false, std::nullopt, false},
      {"\xD9\xA5", false, std::nullopt, false},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Counts reads of the scripted body. A refused relay must show zero reads, so the refusal is
    // made from the headers alone.
    ReaderLog log;
    auto relay = relay_upstream_response(
        upstream_answer(200, {{"Content-Length", c.value}}, std::make_unique<ScriptedReader>(
                                                                 std::vector<scripted::ScriptStep>{"body"}, &log)),
        c.streaming);
    if (c.refused) {
      ASSERT_FALSE(relay);
      EXPECT_EQ(relay.error(), GatewayError::UpstreamResponseTooLarge);
      EXPECT_EQ(log.reads, 0u);
      continue;
    }
    ASSERT_TRUE(relay);
    // A value that counts is passed on unchanged. One that does not leaves content_length empty,
    // yet the body still relays in full.
    EXPECT_EQ(relay->content_length, c.declared);
    EXPECT_EQ(drain(*relay->body, 64).bytes, "body");
  }
}

// The first Content-Length header, "x", does not count. The later valid "4" is still ignored, so
// no length is declared.
TEST(RelayUpstreamResponseTest, OnlyTheFirstContentLengthCounts) {
  auto relay = relay_upstream_response(
      upstream_answer(200, {{"content-length", "x"}, {"Content-Length", "4"}}, std::make_unique<BytesReader>("body")),
      false);
  ASSERT_TRUE(relay);
  EXPECT_FALSE(relay->content_length);
}

// Both budgets, through relay_upstream_response without a declared length:
// exactly the limit ends normally, one byte more fails after the limit.
TEST(RelayUpstreamResponseTest, EachBudgetPassesExactlyItsLimit) {
  struct Case {
    bool streaming;
    std::size_t body_size;
    bool fails;
  };
  const std::vector<Case> cases = {
      {false, 8'388'608, false},
      {false, 8'388'609, true},
      {true, 33'554'432, false},
      {true, 33'554'433, true},
  };
  // One 64 KiB buffer is reused by every read of every case.
  std::vector<char> buffer(65536);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_size);
    auto relay = relay_upstream_response(upstream_answer(200, {}, std::make_unique<GeneratedReader>(c.body_size)),
                                         c.streaming);
    ASSERT_TRUE(relay);
    std::size_t delivered = 0;
    std::optional<std::string> error;
    // Reads until end (0) or an error, so the byte count shows how much arrived before the
    // failure.
    for (;;) {
      auto n = relay->body->read(buffer);
      if (!n) {
        error = n.error().message;
        break;
      }
      if (*n == 0) break;
      delivered += *n;
    }
    // Streaming cases deliver exactly 33554432 bytes whether or not they fail. Buffered ones
    // deliver the body size capped at 8388608: 8388609 bytes deliver 8388608, then the error.
    EXPECT_EQ(delivered, c.streaming ? kUpstreamStreamLimit : std::min<std::uint64_t>(c.body_size, kUpstreamBodyLimit));
    if (c.fails) {
      EXPECT_EQ(error, kUpstreamLimitExceeded);
    } else {
      EXPECT_FALSE(error);
    }
  }
}

// Even an empty buffered body declares a length of 0 rather than leaving it absent, and it gets
// the charset-qualified JSON type.
TEST(BufferedResponseTest, DeclaresTheBodyLengthEvenWhenEmpty) {
  net::ServerResponse empty = buffered_json_response(502, "");
  EXPECT_EQ(empty.status, 502);
  EXPECT_EQ(empty.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(empty.content_length, 0u);
  EXPECT_EQ(drain(*empty.body, 8).bytes, "");
}

// Fixture for a budget of 10 over a scripted body of 'b' bytes. The shared log lets tests count
// the reads made of the inner reader.
class LimitedUpstreamBodyTest : public ::testing::Test {
 protected:
  // A body of `size` bytes behind a budget of 10, the inner reader handing out
  // at most `max_read` bytes per read.
  LimitedUpstreamBody limited(std::size_t size, std::size_t max_read = SIZE_MAX) {
    return LimitedUpstreamBody(
        std::make_unique<ScriptedReader>(std::vector<scripted::ScriptStep>{std::string(size, 'b')}, &log, max_read),
        10);
  }
  ReaderLog log;
};

TEST_F(LimitedUpstreamBodyTest, ExactlyAtTheLimitEndsNormallyWhateverTheReadSizes) {
  // Every pairing of client read size and inner chunk size must deliver all 10 bytes and end
  // without error. Reaching the budget exactly is therefore never mistaken for going over it,
  // however the reads are split.
  for (std::size_t client : {1u, 3u, 10u, 64u}) {
    for (std::size_t inner : {std::size_t{1}, std::size_t{4}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << client << " " << inner);
      auto body = limited(10, inner);
      const auto drained = drain(body, client);
      EXPECT_EQ(drained.bytes, std::string(10, 'b'));
      EXPECT_FALSE(drained.error);
    }
  }
}

TEST_F(LimitedUpstreamBodyTest, OneByteMoreFailsOnceAfterTheLimitThenEnds) {
  for (std::size_t client : {1u, 3u, 10u, 64u}) {
    SCOPED_TRACE(client);
    // Resets the log for each client size, so the read count taken below belongs to this iteration
    // only.
    log = {};
    auto body = limited(11);
    const auto drained = drain(body, client);
    EXPECT_EQ(drained.bytes, std::string(10, 'b'));
    EXPECT_EQ(drained.error, kUpstreamLimitExceeded);
    EXPECT_LE(log.largest_request, 10u);  // never asks the upstream for more than the budget
    const std::size_t reads = log.reads;
    char buffer[4];
    // After the one failure the body reports end.
    EXPECT_EQ(body.read(buffer), 0u);
    EXPECT_EQ(log.reads, reads);  // `inner` is not read again
    EXPECT_TRUE(body.probed());
  }
}

// A 4-byte body ends when the inner reader returns 0 with 6 bytes of budget left. The limit was
// never reached, so no probe read happens.
TEST_F(LimitedUpstreamBodyTest, AShorterBodyEndsWithoutProbing) {
  auto body = limited(4);
  const auto drained = drain(body, 64);
  EXPECT_EQ(drained.bytes, "bbbb");
  EXPECT_FALSE(drained.error);
  EXPECT_EQ(body.remaining(), 6u);
  EXPECT_FALSE(body.probed());
}

// An empty span returns 0 without calling the inner reader or spending budget.
TEST_F(LimitedUpstreamBodyTest, AnEmptyBufferReadsNothing) {
  auto body = limited(4);
  EXPECT_EQ(body.read(std::span<char>()), 0u);
  EXPECT_EQ(log.reads, 0u);
  EXPECT_EQ(body.remaining(), 10u);
}

// The error after "abc" passes through unchanged and costs no budget, so 5 − 3 = 2 remain. The
// later "de" then fills the budget exactly.
TEST(LimitedUpstreamBodyErrorsTest, InnerErrorsPassUnchangedAndKeepTheBudget) {
  LimitedUpstreamBody body(
      std::make_unique<ScriptedReader>(std::vector<scripted::ScriptStep>{"abc", ScriptError{"connection reset"}, "de"}),
      5);
  char buffer[8];
  EXPECT_EQ(body.read(buffer), 3u);
  auto failed = body.read(buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "connection reset");
  EXPECT_EQ(body.remaining(), 2u);
  EXPECT_EQ(body.read(buffer), 2u);
  EXPECT_EQ(body.read(buffer), 0u);  // ended exactly at the limit
}

// "abc" uses up the budget of 3. The probe read then meets "timed out", and the caller sees that
// error rather than kUpstreamLimitExceeded.
TEST(LimitedUpstreamBodyErrorsTest, AnErrorOfTheProbeReadPassesUnchanged) {
  LimitedUpstreamBody body(
      std::make_unique<ScriptedReader>(std::vector<scripted::ScriptStep>{"abc", ScriptError{"timed out"}}), 3);
  const auto drained = drain(body, 8);
  EXPECT_EQ(drained.bytes, "abc");
  EXPECT_EQ(drained.error, "timed out");
  EXPECT_TRUE(body.probed());
}

}  // namespace
}  // namespace tolmak::gateway

namespace tolmak::gateway {
namespace {

// Covers an empty body, a short one, exactly the 100000 budget, and one byte over. read_to_end
// appends after the existing "head". The count it returns excludes that prefix, and on failure the
// prefix plus the 100000 delivered bytes remain.
TEST(ReadToEndTest, ReadsAWholeBudgetedBodyAndFailsOneByteOver) {
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{100'000}, std::size_t{100'001}}) {
    SCOPED_TRACE(size);
    LimitedUpstreamBody body(std::make_unique<scripted::GeneratedReader>(size), 100'000);
    std::string out = "head";
    auto n = read_to_end(body, out);
    if (size > 100'000) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message, kUpstreamLimitExceeded);
      EXPECT_EQ(out.size(), 4u + 100'000u);
    } else {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, size);
      EXPECT_EQ(out, "head" + std::string(size, 'x'));
    }
  }
}

// A reader may write every byte of the buffer it is offered, so what one read
// is offered must not grow with what was already read: offering all the spare
// room on each small read made an 8 MiB body cost gigabytes of zero-filling.
TEST(ReadToEndTest, WorkStaysInProportionToTheBodyWhenItArrivesInSmallReads) {
  // 8388608 bytes arriving in 4096-byte chunks take about 2048 reads.
  const std::string upstream(kUpstreamBodyLimit, 'b');
  ReaderLog log;
  LimitedUpstreamBody body(
      std::make_unique<ScriptedReader>(std::vector<scripted::ScriptStep>{upstream}, &log, 4096), kUpstreamBodyLimit);
  std::string out;
  ASSERT_EQ(read_to_end(body, out), upstream.size());
  EXPECT_TRUE(out == upstream);
  // log.offered sums the buffer sizes offered to the reader. The bound of 8 × 8388608 allows an
  // average offer of 32 KiB across the roughly 2048 reads.
  EXPECT_LE(log.offered, 8 * upstream.size());
}

TEST(ReadToEndTest, AnEndedBodyDoesNotGrowAFullBuffer) {
  // shrink_to_fit leaves the string with no spare room. Reading an already ended body must then
  // leave its capacity unchanged.
  std::string out(100, 'a');
  out.shrink_to_fit();
  const std::size_t capacity = out.capacity();
  BytesReader empty{std::string()};
  ASSERT_EQ(read_to_end(empty, out), 0u);
  EXPECT_EQ(out.capacity(), capacity);
}

TEST(ReadToEndTest, KeepsWhatArrivedBeforeAnError) {
  // Bytes received before the error stay appended, and the error message passes through as is.
  scripted::ScriptedReader reader(std::vector<scripted::ScriptStep>{"abc", scripted::ScriptError{"reset"}});
  std::string out;
  auto n = read_to_end(reader, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "reset");
  EXPECT_EQ(out, "abc");
}

}  // namespace
}  // namespace tolmak::gateway
