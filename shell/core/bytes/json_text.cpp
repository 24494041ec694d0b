/*
 * Writes JSON text without the JSON library's own writer, and measures how deep JSON nests.
 * write_json, write_json_within and json_text all go through write_value, which walks arrays and
 * objects with an explicit stack and hands each leaf to write_scalar. Texts and object keys pass
 * through append_json_string, which checks UTF-8 with utf8_character; floats pass through
 * shortest_float_text. The two depth checks share no state with the writers: one scans raw text,
 * the other walks a parsed value.
 */
#include "shell/core/bytes/json_text.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace shell {

std::string shortest_float_text(double value) {
  // Handled first because `value < 0` below is false for -0.0, which would otherwise lose its
  // sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The scientific form of to_chars carries the shortest digits: "-d.ddde-07".
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view text(buf, end);
  const auto e = text.find('e');
  std::string digits;
  // Only the digits are kept, dropping the sign and the point: "-2.5e-07" gives "25".
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int exponent = 0;
  const char* exp_begin = buf + e + 1;
  // from_chars takes no leading '+', so it is skipped; it reads leading zeros as usual, so "e+07"
  // gives 7.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, end, exponent);

  std::string out = value < 0 ? "-" : "";
  const int count = static_cast<int>(digits.size());
  const int whole = exponent + 1;  // digits before the decimal point
  // Worked cases: 0.25 is "2.5e-01", whole 0, giving "0.25"; 5.0 is "5e+00", whole 1 with one
  // digit, giving "5.0"; 1e-5 has whole -4 and gives "0.00001"; 1e16 has whole 17 and falls to the
  // exponent form.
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
  // Exponent form: 2.5e-7 gives digits "25" and exponent -7, so "2.5e-7", since to_string writes
  // no '+' and no leading zeros.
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

// The length of the UTF-8 character at the start of `s`, whose first byte is 0x80 or more; 0
// when none begins there, with `bad` set to the length of the longest run that could still have
// begun one (at least 1).
std::size_t utf8_character(std::string_view s, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t follow = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first byte that follows
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    const auto b = k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
    // Running out of text counts like a wrong byte: "\xE2\x82" at the end gives bad = 2, so both
    // bytes get a single replacement.
    if (k >= s.size() || b < low || b > high) {
      bad = k;
      return 0;
    }
    // Only the first following byte has the narrowed range. E0 80 thus fails at k = 1 with bad =
    // 1, and the 80 is then looked at anew as a lead.
    low = 0x80;
    high = 0xBF;
  }
  return follow + 1;
}

void write_scalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      // Infinity and NaN have no JSON form.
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
    // Checked once per step, so out may pass max_size by one key or scalar before this notices;
    // the final return covers the last step.
    if (out.size() > max_size) return false;
    Open& top = open.back();
    const bool object = top.container->is_object();
    if (top.next == top.container->cend()) {
      open.pop_back();
      // After the pop, open.size() is the parent's level, so with indent 2 the value {"a":[1]}
      // gives "{\n  \"a\": [\n    1\n  ]\n}".
      line_break(open.size());
      out += object ? '}' : ']';
      continue;
    }
    // next still points at this member here, so only the first one goes without a comma.
    if (top.next != top.container->cbegin()) out += ',';
    line_break(open.size());
    const auto member = top.next++;
    if (object) {
      append_json_string(out, member.key());
      out += pretty ? ": " : ":";
    }
    begin(*member);  // may open a container, after which `top` is stale
  }
  return out.size() <= max_size;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0, plain = 0;  // bytes from `plain` to `i` are written as they are
  auto flush = [&] { out.append(text.data() + plain, i - plain); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      // A valid character stays in the plain run; an invalid run is flushed up to and replaced by
      // one U+FFFD, and its `bad` bytes are skipped.
      if (const std::size_t n = utf8_character(text.substr(i), bad)) {
        i += n;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += bad;
      plain = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    plain = ++i;
  }
  flush();
  out += '"';
}

bool json_text_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the text, so brackets inside texts are
      // never counted.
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

bool json_value_deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    // Scalars add no depth: [[]] with limit 1 gives depth 1 for the outer array and 2 for the
    // inner one, so it returns true.
    if (++depth > limit) return true;
    for (const auto& member : *v) pending.emplace_back(&member, depth);
  }
  return false;
}

void write_json(std::string& out, const nlohmann::json& value, int indent) {
  // With npos as the bound the size check cannot fail, so the result is dropped.
  write_value(out, value, indent, std::string::npos);
}

bool write_json_within(std::string& out, const nlohmann::json& value, int indent, std::size_t max_size) {
  return write_value(out, value, indent, max_size);
}

std::string json_text(const nlohmann::json& value, int indent) {
  std::string out;
  write_json(out, value, indent);
  return out;
}

}  // namespace shell
