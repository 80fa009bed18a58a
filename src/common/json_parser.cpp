// json::parse and json::parse_ordered: a single-pass reader that builds the
// nlohmann values directly. It accepts exactly what nlohmann's own parser
// accepts (RFC 8259, strict) and gives numbers the same kinds and bits, but
// scans string bodies in bulk, keeps an explicit stack (bounded depth, no
// recursion) and asks one rule about each repeated key.
//
// Why not nlohmann's parse: on the ~100 KB chat request of validators-bench
// (RelWithDebInfo, g++ 12, x86-64; six runs on a machine busy with other
// builds), this reader parses 495-620 MB/s where nlohmann::json::parse of the
// same body parses 138-195 MB/s, 3.2 to 4 times faster in each run; every
// gateway request body goes through it.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_tokens.hpp"

namespace tolmak::json {
namespace {

using Byte = tokens::Byte;

// A member's place in its object: where its value goes, the key as stored,
// and whether the key was already there.
template <typename Object>
struct MemberSlot {
  typename Object::mapped_type* value;
  const std::string* key;
  bool repeated;
};

// Inserts `key` into an object, or finds it when present; `key` is left as
// it was when found.
template <typename Object>
MemberSlot<Object> member_slot(Object& object, std::string& key) {
  if constexpr (requires { object.try_emplace(std::move(key)); }) {
    auto [it, inserted] = object.try_emplace(std::move(key));
    return {&it->second, &it->first, !inserted};
  } else {
    // nlohmann's ordered_map: a vector of pairs searched in order.
    for (auto& member : object) {
      if (member.first == key) return {&member.second, &member.first, true};
    }
    object.emplace_back(std::move(key), typename Object::mapped_type());
    return {&object.back().second, &object.back().first, false};
  }
}

template <typename J>
class Reader {
 public:
  Reader(std::string_view text, ParseOptions options)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()), options_(options) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::expected<J, ParseError> run() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
      return std::unexpected(ParseError::ByteOrderMark);
    }
    State state = State::Value;
    for (;;) {
      switch (state) {
        case State::Value: {
          skip_white_space();
          if (p_ == end_) return std::unexpected(ParseError::Invalid);
          switch (*p_) {
            case '{': {
              if (stack_.size() >= options_.max_depth) return std::unexpected(ParseError::TooDeep);
              const std::string* key = slot_key();
              J* node = place(J(J::value_t::object));
              stack_.push_back(Frame{nullptr, node->template get_ptr<Object*>(), key});
              ++p_;
              skip_white_space();
              if (p_ != end_ && *p_ == '}') {
                ++p_;
                stack_.pop_back();
                state = State::After;
              } else {
                state = State::Key;
              }
              break;
            }
            case '[': {
              if (stack_.size() >= options_.max_depth) return std::unexpected(ParseError::TooDeep);
              const std::string* key = slot_key();
              J* node = place(J(J::value_t::array));
              stack_.push_back(Frame{node->template get_ptr<Array*>(), nullptr, key});
              ++p_;
              skip_white_space();
              if (p_ != end_ && *p_ == ']') {
                ++p_;
                stack_.pop_back();
                state = State::After;
              }
              break;
            }
            case '"': {
              ++p_;
              std::string text;
              if (!tokens::read_string(p_, end_, &text)) return std::unexpected(ParseError::Invalid);
              place(J(std::move(text)));
              state = State::After;
              break;
            }
            case 't':
              if (!literal("true")) return std::unexpected(ParseError::Invalid);
              place(J(true));
              state = State::After;
              break;
            case 'f':
              if (!literal("false")) return std::unexpected(ParseError::Invalid);
              place(J(false));
              state = State::After;
              break;
            case 'n':
              if (!literal("null")) return std::unexpected(ParseError::Invalid);
              place(J(nullptr));
              state = State::After;
              break;
            default:
              if (!number()) return std::unexpected(ParseError::Invalid);
              state = State::After;
              break;
          }
          break;
        }
        case State::Key: {
          if (p_ == end_ || *p_ != '"') return std::unexpected(ParseError::Invalid);
          ++p_;
          if (!tokens::read_string(p_, end_, &key_)) return std::unexpected(ParseError::Invalid);
          // Checked before the colon, as nlohmann reports the key first.
          const auto member = member_slot(*stack_.back().object, key_);
          if (member.repeated && options_.duplicate_keys && options_.duplicate_keys(open_path(), key_)) {
            return std::unexpected(ParseError::DuplicateKey);
          }
          slot_ = member.value;
          slot_key_ = member.key;
          skip_white_space();
          if (p_ == end_ || *p_ != ':') return std::unexpected(ParseError::Invalid);
          ++p_;
          state = State::Value;
          break;
        }
        case State::After: {
          skip_white_space();
          if (stack_.empty()) {
            if (p_ != end_) return std::unexpected(ParseError::Invalid);
            return std::move(root_);
          }
          if (p_ == end_) return std::unexpected(ParseError::Invalid);
          const Byte c = *p_++;
          if (stack_.back().object != nullptr) {
            if (c == ',') {
              skip_white_space();
              state = State::Key;
            } else if (c == '}') {
              stack_.pop_back();
            } else {
              return std::unexpected(ParseError::Invalid);
            }
          } else if (c == ',') {
            state = State::Value;
          } else if (c == ']') {
            stack_.pop_back();
          } else {
            return std::unexpected(ParseError::Invalid);
          }
          break;
        }
      }
    }
  }

 private:
  using Array = typename J::array_t;
  using Object = typename J::object_t;
  enum class State { Value, Key, After };
  // One open array or object; exactly one of array and object is set. Its
  // parent does not change while it is open, so `key` stays valid.
  struct Frame {
    Array* array;
    Object* object;
    const std::string* key;  // its key in the parent object; null in an array or at the root
  };
  // The open containers, innermost last; the usual few levels need no allocation.
  class FrameStack {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    const Frame& back() const { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    const Frame& at(std::size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }
    void push_back(Frame frame) {
      if (size_ < kInline) {
        inline_[size_] = frame;
      } else {
        spill_.push_back(frame);
      }
      ++size_;
    }
    void pop_back() {
      if (size_ > kInline) spill_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInline = 16;
    std::array<Frame, kInline> inline_{};
    std::vector<Frame> spill_;
    std::size_t size_ = 0;
  };

  void skip_white_space() { p_ = tokens::skip_white_space(p_, end_); }

  // The key of the value about to be placed, when it goes into an object.
  const std::string* slot_key() const {
    return !stack_.empty() && stack_.back().object != nullptr ? slot_key_ : nullptr;
  }

  // The path from the root to the innermost open container; built only when
  // a rule asks about a repeated key.
  std::span<const PathStep> open_path() {
    path_.clear();
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      const Frame& parent = stack_.at(i - 1);
      if (parent.array != nullptr) {
        path_.push_back(PathStep{.is_index = true, .index = parent.array->size() - 1});
      } else {
        path_.push_back(PathStep{.key = *stack_.at(i).key});
      }
    }
    return path_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Stores a finished value where the innermost open container expects it.
  J* place(J&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    const Frame& top = stack_.back();
    if (top.array != nullptr) {
      top.array->push_back(std::move(value));
      return &top.array->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool number() {
    const auto number = tokens::read_number(p_, end_);
    if (!number) return false;
    switch (number->kind) {
      case tokens::Number::Kind::Unsigned:
        place(J(static_cast<typename J::number_unsigned_t>(number->unsigned_value)));
        break;
      case tokens::Number::Kind::Negative:
        place(J(static_cast<typename J::number_integer_t>(number->negative_value)));
        break;
      case tokens::Number::Kind::Float:
        place(J(static_cast<typename J::number_float_t>(number->float_value)));
        break;
    }
    return true;
  }

  const Byte* p_;
  const Byte* end_;
  ParseOptions options_;
  FrameStack stack_;
  J root_;
  J* slot_ = nullptr;  // the member slot awaiting the value after a key
  const std::string* slot_key_ = nullptr;  // that member's key as stored
  std::string key_;
  std::vector<PathStep> path_;
};

template <typename J>
std::expected<J, ParseError> read(std::string_view text, ParseOptions options) {
  // Only allocation can throw here; like any other failure it means no value.
  try {
    return Reader<J>(text, options).run();
  } catch (...) {
    return std::unexpected(ParseError::Invalid);
  }
}

}  // namespace

bool refuse_every_duplicate(std::span<const PathStep>, std::string_view) { return true; }

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  return read<Value>(text, options);
}

std::expected<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options) {
  return read<Ordered>(text, options);
}

}  // namespace tolmak::json
