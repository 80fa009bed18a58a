#include "gateway/stream_chunk.hpp"

#include <array>
#include <cstring>

#include "common/json.hpp"
#include "common/json_scan.hpp"
#include "common/json_tokens.hpp"

namespace tolmak::gateway {
namespace {

using json::tokens::Byte;

// A validating reader that descends only into the members the translation
// uses and checks everything else without keeping it. Containers it descends
// into are read by the (bounded) call chain of the chunk's shape; all other
// values by an explicit stack, so no input makes it recurse deeply.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view text)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  bool read(StreamChunk& chunk) {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) return false;
    skip_white_space();
    if (p_ == end_) return false;
    const bool ok = at('{') ? object(0, [&](std::string_view key, std::size_t depth) {
      return top_member(chunk, key, depth);
    })
                            : skip_value(0);
    if (!ok) return false;
    skip_white_space();
    return p_ == end_;
  }

 private:
  // Open containers around a value may number at most json::kMaxDepth.
  static constexpr std::size_t kMaxDepth = json::kMaxDepth;

  bool at(Byte c) const { return p_ != end_ && *p_ == c; }
  void skip_white_space() { p_ = json::tokens::skip_white_space(p_, end_); }

  // The object at `p_`, `depth` containers deep. `on_member(key, depth + 1)`
  // must read the member's value; the key is valid only until it does.
  // `members` counts the members read.
  template <typename OnMember>
  bool object(std::size_t depth, OnMember&& on_member, std::size_t* members = nullptr) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skip_white_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!key()) return false;
      if (!on_member(key_, depth + 1)) return false;
      if (members != nullptr) ++*members;
      skip_white_space();
      if (p_ == end_) return false;
      const Byte c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
      skip_white_space();
    }
  }

  // The array at `p_`, `depth` containers deep; `on_element(depth + 1)` must
  // read each element.
  template <typename OnElement>
  bool array(std::size_t depth, OnElement&& on_element) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skip_white_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_white_space();
      if (!on_element(depth + 1)) return false;
      skip_white_space();
      if (p_ == end_) return false;
      const Byte c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A member key and its colon, leaving `p_` at the value. A plain ASCII key
  // is looked at in place; one with escapes or other bytes is decoded.
  bool key() {
    if (!at('"')) return false;
    ++p_;
    const Byte* stop = json::scan::find_special(p_, end_);
    if (stop != end_ && *stop == '"') {
      key_ = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(stop - p_));
      p_ = stop + 1;
    } else {
      if (!json::tokens::read_string(p_, end_, &decoded_key_)) return false;
      key_ = decoded_key_;
    }
    skip_white_space();
    if (!at(':')) return false;
    ++p_;
    skip_white_space();
    return true;
  }

  // A value whose text is kept in `text` when it is a string; `text` is
  // emptied otherwise. Returns whether the value was read, and sets
  // `is_string`.
  bool string_value(std::size_t depth, std::string& text, bool* is_string = nullptr) {
    if (is_string != nullptr) *is_string = at('"');
    if (!at('"')) {
      text.clear();
      return skip_value(depth);
    }
    ++p_;
    return json::tokens::read_string(p_, end_, &text);
  }

  // A value kept in `number` when it is an unsigned integer; reset otherwise.
  bool unsigned_value(std::size_t depth, std::optional<std::uint64_t>& number) {
    number.reset();
    if (p_ == end_ || !(*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return skip_value(depth);
    const auto token = json::tokens::read_number(p_, end_);
    if (!token) return false;
    if (token->kind == json::tokens::Number::Kind::Unsigned) number = token->unsigned_value;
    return true;
  }

  // Any value, checked and dropped. Containers opened here are tracked in a
  // bit stack (1 = object), on top of the `depth` already open.
  bool skip_value(std::size_t depth) {
    std::array<std::uint64_t, (kMaxDepth + 63) / 64> kinds{};
    std::size_t open = 0;
    auto is_object = [&](std::size_t level) { return ((kinds[level / 64] >> (level % 64)) & 1u) != 0; };
    for (;;) {
      // At a value.
      skip_white_space();
      if (p_ == end_) return false;
      const Byte c = *p_;
      bool opened = false;
      if (c == '{' || c == '[') {
        if (depth + open >= kMaxDepth) return false;
        const std::uint64_t bit = std::uint64_t{1} << (open % 64);
        kinds[open / 64] = c == '{' ? (kinds[open / 64] | bit) : (kinds[open / 64] & ~bit);
        ++open;
        ++p_;
        skip_white_space();
        if (at(c == '{' ? '}' : ']')) {
          ++p_;
          --open;
        } else {
          opened = true;
          if (c == '{' && !skip_key()) return false;
        }
      } else if (c == '"') {
        ++p_;
        if (!json::tokens::read_string(p_, end_, nullptr)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (!json::tokens::read_number(p_, end_)) {
        return false;
      }
      if (opened) continue;  // at the first member's or element's value
      // After a value: close containers until one continues.
      for (;;) {
        if (open == 0) return true;
        skip_white_space();
        if (p_ == end_) return false;
        const Byte next = *p_++;
        const bool in_object = is_object(open - 1);
        if (next == ',') {
          if (in_object) {
            skip_white_space();
            if (!skip_key()) return false;
          }
          break;
        }
        if (next != (in_object ? '}' : ']')) return false;
        --open;
      }
    }
  }

  bool skip_key() {
    if (!at('"')) return false;
    ++p_;
    if (!json::tokens::read_string(p_, end_, nullptr)) return false;
    skip_white_space();
    if (!at(':')) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool top_member(StreamChunk& chunk, std::string_view name, std::size_t depth) {
    if (name == "error") {
      chunk.has_error = true;
      return skip_value(depth);
    }
    if (name == "id") return string_value(depth, chunk.id);
    if (name == "model") return string_value(depth, chunk.model);
    if (name == "usage") {
      chunk.prompt_tokens.reset();
      chunk.completion_tokens.reset();
      if (!at('{')) return skip_value(depth);
      return object(depth, [&](std::string_view key, std::size_t d) {
        if (key == "prompt_tokens") return unsigned_value(d, chunk.prompt_tokens);
        if (key == "completion_tokens") return unsigned_value(d, chunk.completion_tokens);
        return skip_value(d);
      });
    }
    if (name == "choices") {
      chunk.choices.clear();
      if (!at('[')) return skip_value(depth);
      return array(depth, [&](std::size_t d) {
        if (!at('{')) return skip_value(d);
        StreamChunkChoice& choice = chunk.choices.emplace_back();
        return object(d, [&](std::string_view key, std::size_t dd) { return choice_member(choice, key, dd); });
      });
    }
    return skip_value(depth);
  }

  bool choice_member(StreamChunkChoice& choice, std::string_view name, std::size_t depth) {
    if (name == "finish_reason") return string_value(depth, choice.finish_reason, &choice.has_finish_reason);
    if (name != "delta") return skip_value(depth);
    choice.has_delta = false;
    choice.has_reasoning_content = false;
    choice.reasoning_content.clear();
    choice.reasoning.clear();
    choice.content.clear();
    choice.has_tool_calls = false;
    choice.tool_calls.clear();
    if (!at('{')) return skip_value(depth);
    std::size_t members = 0;
    if (!object(depth, [&](std::string_view key, std::size_t d) { return delta_member(choice, key, d); }, &members)) {
      return false;
    }
    choice.has_delta = members > 0;
    return true;
  }

  bool delta_member(StreamChunkChoice& choice, std::string_view name, std::size_t depth) {
    if (name == "reasoning_content") {
      choice.has_reasoning_content = true;
      return string_value(depth, choice.reasoning_content);
    }
    if (name == "reasoning") return string_value(depth, choice.reasoning);
    if (name == "content") return string_value(depth, choice.content);
    if (name != "tool_calls") return skip_value(depth);
    choice.tool_calls.clear();
    choice.has_tool_calls = at('[');
    if (!choice.has_tool_calls) return skip_value(depth);
    return array(depth, [&](std::size_t d) {
      StreamChunkToolCall& call = choice.tool_calls.emplace_back();
      if (!at('{')) return skip_value(d);
      std::size_t members = 0;
      if (!object(d, [&](std::string_view key, std::size_t dd) { return tool_call_member(call, key, dd); },
                  &members)) {
        return false;
      }
      call.is_object = members > 0;
      return true;
    });
  }

  bool tool_call_member(StreamChunkToolCall& call, std::string_view name, std::size_t depth) {
    if (name == "index") return unsigned_value(depth, call.index);
    if (name == "id") return string_value(depth, call.id, &call.has_id);
    if (name != "function") return skip_value(depth);
    call.has_name = false;
    call.name.clear();
    call.arguments.clear();
    call.has_function = at('{');
    if (!call.has_function) return skip_value(depth);
    return object(depth, [&](std::string_view key, std::size_t d) {
      if (key == "name") return string_value(d, call.name, &call.has_name);
      if (key == "arguments") return string_value(d, call.arguments);
      return skip_value(d);
    });
  }

  const Byte* p_;
  const Byte* end_;
  std::string_view key_;     // the member key being dispatched
  std::string decoded_key_;  // its text when it had to be decoded
};

}  // namespace

bool read_stream_chunk(std::string_view payload, StreamChunk& chunk) {
  chunk.has_error = false;
  chunk.id.clear();
  chunk.model.clear();
  chunk.prompt_tokens.reset();
  chunk.completion_tokens.reset();
  chunk.choices.clear();
  return ChunkReader(payload).read(chunk);
}

}  // namespace tolmak::gateway
