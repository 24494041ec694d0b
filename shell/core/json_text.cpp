/*
 * Turns JSON values into text with numbers in shortest round-trip form, and measures how deeply a
 * value or a text nests. shortest_float_text reshapes the scientific output of to_chars.
 * write_value walks a value with an explicit stack of open containers. It hands each leaf to
 * write_scalar and each string or key to write_string, and can stop once the text passes a size
 * limit. The depth checks count nested arrays and objects either in raw text, without parsing, or
 * in a parsed value.
 */
#include "shell/core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace shell {

std::string shortest_float_text(double value) {
  // Zero is handled apart, keeping the sign of negative zero.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The scientific form of to_chars carries the shortest digits: "-d.ddde-07".
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view text(buf, end);
  const auto e = text.find('e');
  std::string digits;
  // The sign and the point are dropped, leaving only the significant digits; e.g. -1.2345e+03
  // gives digits 12345 and exponent 3.
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  const char* exp_begin = buf + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, end, exponent);

  std::string out = value < 0 ? "-" : "";
  const int count = static_cast<int>(digits.size());
  // Traces: 1234.5 gives whole 4 of 5 digits, so 1234.5; 5 gives digit 5 with whole 1, so 5.0;
  // 0.00025 has exponent -4, whole -3, so 0.00025; 2.5e-7 has whole -6, outside the range, so
  // exponent form.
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
  // E.g. 1e16 has the single digit 1 and exponent 16, giving 1e16 with no point; std::to_string
  // writes no plus sign or leading zeros.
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
  // The library dump quotes and escapes the string, keeps non-ASCII as UTF-8 and replaces invalid
  // UTF-8 bytes instead of throwing.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_scalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      // NaN and infinities have no JSON form, so they become null.
      out += std::isfinite(d) ? shortest_float_text(d) : "null";
      return;
    }
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Bytes that a page sent inside a value that is kept or answered as JSON: their numbers.
    case T::binary: {
      out += '[';
      const auto& bytes = v.get_binary();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bytes[i]);
      }
      out += ']';
      return;
    }
    default: out += "null"; return;
  }
}

// An explicit stack of open arrays and objects in place of recursion: a value from native code
// may nest deeper than the thread's stack would allow.
bool write_value(std::string& out, const nlohmann::json& root, int indent, std::size_t max_size) {
  // A container being written and the iterator to its next member.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const bool pretty = indent >= 0;
  auto line_break = [&](std::size_t level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * level, ' ');
  };
  auto begin = [&](const nlohmann::json& v) {
    if (!v.is_array() && !v.is_object()) return write_scalar(out, v);
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    out += v.is_object() ? '{' : '[';
    open.push_back({&v, v.cbegin()});
  };

  begin(root);
  while (!open.empty()) {
    // The limit bounds the whole of out, including text it held before the call. It is checked
    // once per step, so the text can run past it by one key and scalar before this returns false,
    // leaving the partial text in out.
    if (out.size() > max_size) return false;
    Open& top = open.back();
    const bool object = top.container->is_object();
    if (top.next == top.container->cend()) {
      open.pop_back();
      // Popped first, so the closing bracket sits at the parent's indent.
      line_break(open.size());
      out += object ? '}' : ']';
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    line_break(open.size());
    const auto member = top.next++;
    if (object) {
      write_string(out, member.key());
      out += pretty ? ": " : ":";
    }
    begin(*member);  // may open a container, after which `top` is stale
  }
  return out.size() <= max_size;
}

}  // namespace

// Scans without parsing. Brackets inside strings are skipped, and a backslash skips the escaped
// character so that an escaped quote does not end a string. Stray closers never take the depth
// below zero. E.g. [[1]] with limit 1 reaches depth 2 and returns true.
bool json_text_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Counts containers only: a scalar root has depth 0 and [[1]] depth 2. Each pending entry carries
// its parent's depth, and the walk stops at the first container past the limit.
bool json_value_deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    if (++depth > limit) return true;
    for (const auto& member : *v) pending.emplace_back(&member, depth);
  }
  return false;
}

void write_json(std::string& out, const nlohmann::json& value, int indent) {
  // npos as the limit means the size check never stops the walk.
  write_value(out, value, indent, std::string::npos);
}

// False when out grew past max_size; out then holds a partial text.
bool write_json_within(std::string& out, const nlohmann::json& value, int indent, std::size_t max_size) {
  return write_value(out, value, indent, max_size);
}

std::string json_text(const nlohmann::json& value, int indent) {
  std::string out;
  write_json(out, value, indent);
  return out;
}

}  // namespace shell
