#include "shell/command_args.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

namespace tolmak::shell {
namespace {

// Shortest round-trip digits, laid out the way the bridge's reasons show
// floating point numbers: plain notation for moderate exponents, "1e30" /
// "1.234e33" / "1e-7" otherwise, and always a decimal point or exponent.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // value = 0.d1d2... * 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string as a debug-quoted literal: quotes, backslashes and control
// characters escaped, everything else as it stands.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

template <std::size_t N>
std::expected<std::string, std::string> read_enumeration(const json::Value& v,
                                                         const std::array<std::string_view, N>& names) {
  auto unknown = [&](std::string_view name) {
    std::string reason = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) reason += ", ";
      reason += "`" + std::string(names[i]) + "`";
    }
    return reason;
  };
  auto known = [&](std::string_view name) {
    for (auto n : names) {
      if (n == name) return true;
    }
    return false;
  };
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (!known(name)) return std::unexpected(unknown(name));
    return name;
  }
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto it = v.begin();
    if (!known(it.key())) return std::unexpected(unknown(it.key()));
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return it.key();
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// One field of a record: its name, whether it must be present, and how to
// read its value into the record under construction.
template <typename Record>
struct Field {
  std::string_view name;
  bool required;
  std::function<std::expected<void, std::string>(const json::Value&, Record&)> read;
};

template <typename Record>
std::expected<Record, std::string> read_record(const json::Value& v, std::span<const Field<Record>> fields,
                                               std::string_view struct_name) {
  Record record{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // json::Value objects iterate in ascending key order.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != it.key()) continue;
        if (auto r = fields[i].read(it.value(), record); !r) return std::unexpected(r.error());
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return record;
  }
  if (v.is_array()) {
    const std::string with_count =
        "struct " + std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) return std::unexpected(invalid_length(i, with_count));
      if (auto r = fields[i].read(v[i], record); !r) return std::unexpected(r.error());
    }
    if (v.size() > fields.size()) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    return record;
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(struct_name)));
}

template <typename Record>
Field<Record> text_field(std::string_view name, std::string Record::*member) {
  return {name, true, [member](const json::Value& v, Record& r) -> std::expected<void, std::string> {
            auto t = read_text_argument(v);
            if (!t) return std::unexpected(t.error());
            r.*member = std::move(*t);
            return {};
          }};
}

template <typename Record, typename Enum, std::size_t N>
Field<Record> enum_field(std::string_view name, Enum Record::*member, const std::array<std::string_view, N>& names,
                         std::optional<Enum> (*from_name)(std::string_view)) {
  return {name, true,
          [member, &names, from_name](const json::Value& v, Record& r) -> std::expected<void, std::string> {
            auto t = read_enumeration(v, names);
            if (!t) return std::unexpected(t.error());
            r.*member = *from_name(*t);  // read_enumeration accepted only variant names
            return {};
          }};
}

}  // namespace

std::string describe_unexpected(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::Value::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case json::Value::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "map";
  }
}

std::expected<std::string, std::string> read_text_argument(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_boolean_argument(const json::Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<config::ConnectionConfig, std::string> read_connection_config_argument(const json::Value& value) {
  using C = config::ConnectionConfig;
  static const std::array<Field<C>, 11> fields = {
      text_field<C>("id", &C::id),
      text_field<C>("name", &C::name),
      text_field<C>("compatibilityAddress", &C::compatibilityAddress),
      enum_field<C>("protocol", &C::protocol, config::kConnectionProtocolNames, &config::connection_protocol_from_name),
      enum_field<C>("preset", &C::preset, config::kClientPresetNames, &config::client_preset_from_name),
      text_field<C>("primaryModel", &C::primaryModel),
      text_field<C>("normalModel", &C::normalModel),
      text_field<C>("fastModel", &C::fastModel),
      text_field<C>("subagentModel", &C::subagentModel),
      Field<C>{"enabled", true,
               [](const json::Value& v, C& r) -> std::expected<void, std::string> {
                 auto b = read_boolean_argument(v);
                 if (!b) return std::unexpected(b.error());
                 r.enabled = *b;
                 return {};
               }},
      Field<C>{"apiKeyId", false,
               [](const json::Value& v, C& r) -> std::expected<void, std::string> {
                 if (v.is_null()) {
                   r.apiKeyId.reset();
                   return {};
                 }
                 auto t = read_text_argument(v);
                 if (!t) return std::unexpected(t.error());
                 r.apiKeyId = std::move(*t);
                 return {};
               }},
  };
  return read_record<C>(value, fields, "ConnectionConfig");
}

std::expected<LocalAssetPathsArgument, std::string> read_local_asset_paths_argument(const json::Value& value) {
  using P = LocalAssetPathsArgument;
  static const std::array<Field<P>, 2> fields = {
      text_field<P>("llamaServerPath", &P::llama_server_path),
      text_field<P>("modelPath", &P::model_path),
  };
  return read_record<P>(value, fields, "LocalAssetPaths");
}

}  // namespace tolmak::shell
