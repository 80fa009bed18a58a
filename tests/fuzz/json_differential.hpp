// Differential check of json::parse, json::parse_ordered and
// json::append_compact against nlohmann's own parser and serializer. Shared by
// the unit test (generated inputs) and the libFuzzer target.
#pragma once

#include <cstring>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"

namespace tolmak::json::differential {

// The reference reader: nlohmann's SAX parser feeding a DOM builder with the
// same limits as json::parse (depth, byte order mark, and any duplicate-key
// rule read as refuse_every_duplicate), so error kinds can be compared too.
template <typename J>
class ReferenceBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  ReferenceBuilder(J& root, ParseOptions options) : root_(root), options_(options) {}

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
    if (options_.duplicate_keys && !f.keys.insert(k).second) return fail(ParseError::DuplicateKey);
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const typename J::exception&) {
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
std::expected<J, ParseError> reference_parse(std::string_view text, ParseOptions options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(ParseError::ByteOrderMark);
  }
  J root;
  ReferenceBuilder<J> builder(root, options);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::unexpected(builder.error().value_or(ParseError::Invalid));
  // nlohmann's lexer takes a NUL byte outside a string for the end of the
  // input, so it would accept "1 \0 anything"; json::parse refuses trailing
  // bytes. A NUL anywhere else fails in both, so an accepted text holding one
  // has it after the value.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ParseError::Invalid);
  return root;
}

template <typename J>
std::string reference_dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Same kinds at every node, floats with the same bits, members in the same order.
template <typename J>
bool same_tree(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case J::value_t::number_float: {
      const double x = a.template get<double>();
      const double y = b.template get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case J::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_tree(a[i], b[i])) return false;
      }
      return true;
    }
    case J::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same_tree(i.value(), j.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

inline std::string describe_outcome(const auto& result) {
  if (result) return "ok";
  return std::string(describe(result.error()));
}

// Empty when json::parse / parse_ordered agree with the reference on `text`
// under `options`; otherwise what differs.
template <typename J>
std::string compare_parse(std::string_view text, ParseOptions options) {
  std::expected<J, ParseError> ours;
  if constexpr (std::is_same_v<J, Value>) {
    ours = parse(text, options);
  } else {
    ours = parse_ordered(text, options);
  }
  const auto reference = reference_parse<J>(text, options);
  if (ours.has_value() != reference.has_value() || (!ours && ours.error() != reference.error())) {
    return "outcome: ours " + describe_outcome(ours) + ", reference " + describe_outcome(reference);
  }
  if (!ours) return {};
  if (!same_tree(*ours, *reference)) return "tree differs: " + reference_dump(*ours) + " vs " + reference_dump(*reference);
  const std::string expected = reference_dump(*reference);
  if (dump_compact(*ours) != expected) return "dump_compact differs from nlohmann's dump";
  std::string appended = "data: ";
  append_compact(appended, *ours);
  if (appended != "data: " + expected) return "append_compact differs from nlohmann's dump";
  return {};
}

// Our compact writer against nlohmann's on a string value and an object key
// holding arbitrary bytes (invalid UTF-8 included).
template <typename J>
std::string compare_write_bytes(std::string_view bytes) {
  J value = J::array({std::string(bytes), J::object({{std::string(bytes), 1.5}}), -0.0, 1e300});
  if (dump_compact(value) != reference_dump(value)) {
    return "writer differs: " + dump_compact(value) + " vs " + reference_dump(value);
  }
  return {};
}

// Every comparison for one input, first mismatch only.
inline std::string compare_all(std::string_view text) {
  const ParseOptions option_sets[] = {{}, {.duplicate_keys = refuse_every_duplicate}, {.max_depth = 2}};
  for (const ParseOptions& options : option_sets) {
    if (auto m = compare_parse<Value>(text, options); !m.empty()) return "Value: " + m;
    if (auto m = compare_parse<Ordered>(text, options); !m.empty()) return "Ordered: " + m;
  }
  // The plain nlohmann parser must agree where our limits do not apply.
  const auto ours = parse(text);
  const Value direct = Value::parse(text, nullptr, false);
  if (ours && (direct.is_discarded() || !same_tree(*ours, direct))) return "nlohmann::json::parse differs";
  if (!ours && ours.error() == ParseError::Invalid && !direct.is_discarded() &&
      text.find('\0') == std::string_view::npos) {
    return "nlohmann::json::parse accepts";
  }
  if (auto m = compare_write_bytes<Value>(text); !m.empty()) return m;
  if (auto m = compare_write_bytes<Ordered>(text); !m.empty()) return m;
  return {};
}

}  // namespace tolmak::json::differential
