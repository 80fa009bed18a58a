#include "gateway/sse_translating_body.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "gateway/body_reading.hpp"

namespace tolmak::gateway {
namespace {

constexpr std::size_t kKeptPendingCapacity = 64 * 1024;

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

SseTranslatingBody::SseTranslatingBody(LimitedUpstreamBody upstream, std::string fallback_model)
    : state_(std::move(fallback_model)),
      lines_(std::make_unique<LimitedUpstreamBody>(std::move(upstream))) {}

std::size_t SseTranslatingBody::hand_out(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), pending_.size() - pending_position_);
  std::memcpy(buffer.data(), pending_.data() + pending_position_, n);
  pending_position_ += n;
  return n;
}

void SseTranslatingBody::release_pending() {
  // Keep the buffer for the next line unless one huge line inflated it.
  if (pending_.capacity() > kKeptPendingCapacity) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  pending_position_ = 0;
}

std::expected<std::size_t, ReadError> SseTranslatingBody::fail(ReadError error) {
  release_pending();
  failure_ = error;
  return std::unexpected(std::move(error));
}

bool SseTranslatingBody::translate(std::string_view payload) {
  if (state_.done) return false;  // data after "[DONE]"
  if (is_done_payload(payload)) return finish_openai_stream(state_, pending_).has_value();
  if (!read_stream_chunk(payload, chunk_)) return false;
  // The chunk's texts are its own now: the line goes before any event is
  // written, so a huge line is never held together with its events.
  const bool long_line = payload.size() > kSseLineBufferSize;
  lines_.release_line();
  const bool applied = apply_openai_stream_chunk(state_, chunk_, pending_).has_value();
  if (long_line) chunk_ = StreamChunk();  // drop its texts; a short chunk's buffers serve the next
  return applied;
}

std::expected<std::size_t, ReadError> SseTranslatingBody::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (failure_) return std::unexpected(*failure_);
  if (pending_position_ < pending_.size()) return hand_out(buffer);
  if (finished_) return 0;
  release_pending();  // before the next line is read, not while it is held
  for (;;) {
    auto line = lines_.next_line();
    if (!line) return fail(std::move(line.error()));
    if (line->empty()) {
      if (!state_.done) return fail(ReadError{std::string(kSseEndedBeforeDone)});
      finished_ = true;
      return 0;
    }
    std::string_view content = strip_line_end(*line);
    // Older runtimes report a failure during generation as an "error:" line.
    if (content.starts_with("error:")) return fail(ReadError{std::string(kInvalidSseEvent)});
    if (!content.starts_with("data:")) continue;  // blank, comment, "event:" and other lines
    content.remove_prefix(5);
    if (content.starts_with(' ')) content.remove_prefix(1);
    if (!translate(content)) return fail(ReadError{std::string(kInvalidSseEvent)});
    if (!pending_.empty()) return hand_out(buffer);
  }
}

}  // namespace tolmak::gateway
