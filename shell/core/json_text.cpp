#include "shell/core/json_text.hpp"

#include <charconv>
#include <cmath>

namespace shell {

std::string shortest_float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The scientific form of to_chars carries the shortest digits: "-d.ddde-07".
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view text(buf, end);
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  const char* exp_begin = buf + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, end, exponent);

  std::string out = value < 0 ? "-" : "";
  const int count = static_cast<int>(digits.size());
  const int whole = exponent + 1;  // digits before the decimal point
  if (whole > -5 && whole <= 16) {
    if (whole <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-whole), '0');
      out += digits;
    } else if (whole >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(whole - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(whole));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(whole));
    }
    return out;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

namespace {

void write_string(std::string& out, const std::string& s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_value(std::string& out, const nlohmann::json& v, int indent, int level) {
  using T = nlohmann::json::value_t;
  const bool pretty = indent >= 0;
  auto line_break = [&](int at_level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * at_level), ' ');
  };
  switch (v.type()) {
    case T::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        line_break(level + 1);
        write_string(out, key);
        out += pretty ? ": " : ":";
        write_value(out, member, indent, level + 1);
      }
      line_break(level);
      out += '}';
      return;
    }
    case T::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        line_break(level + 1);
        write_value(out, element, indent, level + 1);
      }
      line_break(level);
      out += ']';
      return;
    }
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? shortest_float_text(d) : "null";
      return;
    }
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::null:
    case T::binary:
    case T::discarded: out += "null"; return;
  }
}

}  // namespace

void write_json(std::string& out, const nlohmann::json& value, int indent) { write_value(out, value, indent, 0); }

std::string json_text(const nlohmann::json& value, int indent) {
  std::string out;
  write_json(out, value, indent);
  return out;
}

}  // namespace shell
