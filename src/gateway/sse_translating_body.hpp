// SseTranslatingBody: the body of a streamed Messages answer. Each read pulls
// upstream OpenAI SSE lines (through an 8 KiB line buffer over a budgeted
// upstream body) until one translates into events, then hands those events
// out in the caller's buffer sizes. Nothing runs in the background and only
// one upstream line's events are held at a time.
// Owns the upstream body (and with it the connection); used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/byte_reader.hpp"
#include "gateway/limited_upstream_body.hpp"
#include "gateway/sse_line_reader.hpp"
#include "gateway/stream_translation.hpp"

namespace tolmak::gateway {

class SseTranslatingBody final : public ByteReader {
 public:
  // `upstream` is the runtime's body under its stream budget (kUpstreamStreamLimit).
  SseTranslatingBody(LimitedUpstreamBody upstream, std::string fallback_model);
  SseTranslatingBody(const SseTranslatingBody&) = delete;
  SseTranslatingBody& operator=(const SseTranslatingBody&) = delete;

  // 0 once the upstream body ended after "[DONE]". Errors: those of the
  // upstream read unchanged, kSseLineNotUtf8, kSseEndedBeforeDone and
  // kInvalidSseEvent. The first error is repeated by every later read, so a
  // broken stream never later reads as a clean end.
  std::expected<std::size_t, ReadError> read(std::span<char> buffer) override;

  const StreamTranslationState& state() const { return state_; }

 private:
  std::size_t hand_out(std::span<char> buffer);
  void release_pending();
  std::expected<std::size_t, ReadError> fail(ReadError error);
  // Translates one data payload into `pending_`; false when it is invalid.
  bool translate(std::string_view payload);

  StreamTranslationState state_;
  std::string pending_;             // events not yet handed out
  std::size_t pending_position_ = 0;
  SseLineReader lines_;
  StreamChunk chunk_;               // the chunk being translated; its buffers are reused
  bool finished_ = false;
  std::optional<ReadError> failure_;
};

}  // namespace tolmak::gateway
