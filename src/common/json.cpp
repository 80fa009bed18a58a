#include "common/json.hpp"

#include <set>
#include <vector>

namespace tolmak::json {
namespace {

// Builds a DOM from SAX events with an explicit stack, so depth is bounded and
// duplicate keys can be told apart (nlohmann's own DOM parser keeps the last).
template <typename J>
class BoundedDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedDomBuilder(J& root, ParseOptions options) : root_(root), options_(options) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail(ParseError::Invalid); }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (options_.reject_duplicate_keys && !f.keys.insert(k).second) return fail(ParseError::DuplicateKey);
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(ParseError::Invalid);
  }

  std::optional<ParseError> error() const { return error_; }

 private:
  struct Frame {
    J* node;
    string_t pending_key;
    std::set<string_t, std::less<>> keys;
  };

  bool fail(ParseError e) {
    if (!error_) error_ = e;
    return false;
  }

  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    J& slot = (*f.node)[f.pending_key];
    slot = std::move(v);
    return &slot;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(typename J::value_t type) {
    if (stack_.size() >= options_.max_depth) return fail(ParseError::TooDeep);
    J* node = place(J(type));
    stack_.push_back(Frame{node, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  ParseOptions options_;
  std::vector<Frame> stack_;
  std::optional<ParseError> error_;
};

template <typename J>
std::expected<J, ParseError> parse_as(std::string_view text, ParseOptions options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(ParseError::ByteOrderMark);
  }
  J root;
  BoundedDomBuilder<J> builder(root, options);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::unexpected(builder.error().value_or(ParseError::Invalid));
  return root;
}

template <typename J>
std::string dump_as(const J& value, int indent) {
  // error_handler_t::replace writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <typename J>
const J* find_in(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::Invalid: return "not valid JSON";
    case ParseError::TooDeep: return "JSON nesting is too deep";
    case ParseError::ByteOrderMark: return "JSON text starts with a byte order mark";
    case ParseError::DuplicateKey: return "JSON object repeats a key";
  }
  return "not valid JSON";
}

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  return parse_as<Value>(text, options);
}

std::expected<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_as<Ordered>(text, options);
}

std::string dump_compact(const Value& value) { return dump_as(value, -1); }
std::string dump_compact(const Ordered& value) { return dump_as(value, -1); }
std::string dump_pretty(const Ordered& value) { return dump_as(value, 2); }
std::string dump_pretty(const Value& value) { return dump_as(value, 2); }

const Value* find(const Value& object, std::string_view key) { return find_in(object, key); }
const Ordered* find(const Ordered& object, std::string_view key) { return find_in(object, key); }

std::optional<std::string_view> string_of(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}
std::optional<std::string_view> string_of(const Ordered& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

}  // namespace tolmak::json
