// json::parse and json::parse_ordered: a single-pass reader that builds the
// nlohmann values directly. It accepts exactly what nlohmann's own parser
// accepts (RFC 8259, strict) and gives numbers the same kinds and bits, but
// scans string bodies in bulk, keeps an explicit stack (bounded depth, no
// recursion) and can refuse duplicate keys.
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_scan.hpp"

namespace tolmak::json {
namespace {

using Byte = unsigned char;

bool is_white_space(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_digit(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int read_hex4(const Byte* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

// Reads a string body; `p` is just past the opening quote and ends just past
// the closing one. Runs without escapes are copied once, at the end or when
// an escape needs the text decoded.
bool read_string(const Byte*& p, const Byte* end, std::string& out) {
  const Byte* run = p;
  bool decoded = false;  // `out` already holds the text before `run`
  for (;;) {
    p = scan::find_special(p, end);
    if (p == end) return false;
    const Byte c = *p;
    if (c == '"') {
      if (decoded) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      } else {
        out.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      }
      ++p;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t n = scan::utf8_sequence_length(p, end);
      if (n == 0) return false;
      p += n;
      continue;
    }
    if (c < 0x20) return false;
    // A backslash: flush the run, then decode the escape.
    if (decoded) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    } else {
      out.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      decoded = true;
    }
    ++p;
    if (p == end) return false;
    switch (*p++) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (end - p < 4) return false;
        const int first = read_hex4(p);
        if (first < 0) return false;
        p += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(first);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
          const int second = read_hex4(p + 2);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
    run = p;
  }
}

// A number literal that is not a plain integer of its kind: parsed as a
// double, correctly rounded like strtod. Out-of-range results go through
// strtod itself (with the locale's decimal point, as nlohmann does) so that
// underflow gives the same signed zero; overflow is refused as nlohmann does.
std::optional<double> read_double(const char* first, const char* last) {
  double value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc() && result.ptr == last) return std::isfinite(value) ? std::optional(value) : std::nullopt;
  std::string token(first, last);
  if (const std::lconv* conv = std::localeconv(); conv != nullptr && conv->decimal_point != nullptr &&
                                                  conv->decimal_point[0] != '\0' && conv->decimal_point[0] != '.') {
    for (char& c : token) {
      if (c == '.') c = conv->decimal_point[0];
    }
  }
  value = std::strtod(token.c_str(), nullptr);
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// Inserts `key` into an object, or finds it when present. Returns the slot
// and whether the key was already there.
template <typename Object>
std::pair<typename Object::mapped_type*, bool> member_slot(Object& object, std::string& key) {
  if constexpr (requires { object.try_emplace(std::move(key)); }) {
    auto [it, inserted] = object.try_emplace(std::move(key));
    return {&it->second, !inserted};
  } else {
    // nlohmann's ordered_map: a vector of pairs searched in order.
    for (auto& member : object) {
      if (member.first == key) return {&member.second, true};
    }
    object.emplace_back(std::move(key), typename Object::mapped_type());
    return {&object.back().second, false};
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
              J* node = place(J(J::value_t::object));
              stack_.push_back(Frame{nullptr, node->template get_ptr<Object*>()});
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
              J* node = place(J(J::value_t::array));
              stack_.push_back(Frame{node->template get_ptr<Array*>(), nullptr});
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
              if (!read_string(p_, end_, text)) return std::unexpected(ParseError::Invalid);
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
          if (!read_string(p_, end_, key_)) return std::unexpected(ParseError::Invalid);
          // Checked before the colon, as nlohmann reports the key first.
          auto [slot, repeated] = member_slot(*stack_.back().object, key_);
          if (repeated && options_.reject_duplicate_keys) return std::unexpected(ParseError::DuplicateKey);
          slot_ = slot;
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
  // One open array or object; exactly one pointer is set.
  struct Frame {
    Array* array;
    Object* object;
  };
  // The open containers, innermost last; the usual few levels need no allocation.
  class FrameStack {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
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

  void skip_white_space() {
    while (p_ != end_ && is_white_space(*p_)) ++p_;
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

  static bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const Byte* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        overflow = overflow || __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                   __builtin_add_overflow(magnitude, digit, &magnitude);
        ++p_;
      }
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (integral && !overflow) {
      if (!negative) {
        place(J(static_cast<typename J::number_unsigned_t>(magnitude)));
        return true;
      }
      if (magnitude <= (std::uint64_t{1} << 63)) {
        // Two's complement wrap gives INT64_MIN for 2^63 and 0 for "-0".
        place(J(static_cast<typename J::number_integer_t>(0 - magnitude)));
        return true;
      }
    }
    // Fractions, exponents and integers too large for their kind.
    const auto value = read_double(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_));
    if (!value) return false;
    place(J(static_cast<typename J::number_float_t>(*value)));
    return true;
  }

  const Byte* p_;
  const Byte* end_;
  ParseOptions options_;
  FrameStack stack_;
  J root_;
  J* slot_ = nullptr;  // the member slot awaiting the value after a key
  std::string key_;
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

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  return read<Value>(text, options);
}

std::expected<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options) {
  return read<Ordered>(text, options);
}

}  // namespace tolmak::json
