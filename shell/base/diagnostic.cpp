/*
 * Formats the parsers' one-line error reports and the quoted form of a single character, and
 * PatternError's report goes through the same formatter.
 */
#include "shell/base/diagnostic.hpp"

#include "shell/base/pattern_error.hpp"

#include <cstdio>

namespace shell::detail {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void append_escaped(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  out += buf;
}

}  // namespace

std::string format_diagnostic(std::string_view what, std::string_view input, std::size_t position,
                              std::string_view message) {
  std::string out = "invalid ";
  out += what;
  out += " \"";
  for (unsigned char c : input) {
    // Bytes below 0x20 and 0x7F become "\xNN" so the report stays on one line. Quotes and
    // backslashes get a backslash so the quoted text cannot be misread.
    if (c < 0x20 || c == 0x7F) {
      append_escaped(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += "\": ";
  out += message;
  // Count characters, not bytes, so that the position fits what a reader sees.
  std::size_t column = 1;
  // Only lead bytes before the position are counted, and the count stops at the input's end. In
  // "é1" (C3 A9 31), byte offset 2 is column 2.
  for (std::size_t i = 0; i < position && i < input.size(); ++i)
    if (!is_continuation(static_cast<unsigned char>(input[i]))) ++column;
  out += " at position " + std::to_string(column);
  return out;
}

std::string describe_char(std::string_view input, std::size_t position) {
  if (position >= input.size()) return "the end of the text";
  const auto c = static_cast<unsigned char>(input[position]);
  std::string out;
  if (c < 0x20 || c == 0x7F) {
    out = "control byte ";
    append_escaped(out, c);
    return out;
  }
  std::size_t end = position + 1;
  // A lead byte takes its continuation bytes along, so a multi-byte character is shown whole
  // rather than cut in two.
  if (c >= 0x80)
    while (end < input.size() && is_continuation(static_cast<unsigned char>(input[end]))) ++end;
  out = "'";
  out += input.substr(position, end - position);
  out += "'";
  return out;
}

}  // namespace shell::detail

namespace shell {

std::string PatternError::diagnostic() const {
  return detail::format_diagnostic(kind, input, position, message);
}

}  // namespace shell
