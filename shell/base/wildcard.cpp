/*
 * Parses a window label pattern into a glob matcher in one pass: it refuses glob syntax other than
 * "*" and control characters at their offsets, and feeds the matcher each literal run between
 * stars. An empty text is refused.
 */
#include "shell/base/wildcard.hpp"

#include "shell/base/diagnostic.hpp"

namespace shell {

std::expected<LabelPattern, PatternError> parse_label_pattern(std::string_view text) {
  auto fail = [&](std::size_t at, std::string message) {
    return std::unexpected(PatternError{"label pattern", std::string(text), at, std::move(message)});
  };
  if (text.empty()) return fail(0, "the pattern is empty");
  LabelPattern pattern;
  pattern.text_ = text;
  pattern.matcher_.clear();
  std::size_t literal_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
      return fail(i, detail::describe_char(text, i) +
                         " is not supported: only '*' is a wildcard in label patterns");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail(i, detail::describe_char(text, i) + " cannot be part of a label");
    // Each "*" first flushes the literal run before it, which is empty for "**" or a leading "*".
    if (c == '*') {
      pattern.matcher_.append_literal(text.substr(literal_start, i - literal_start));
      pattern.matcher_.append_star();
      literal_start = i + 1;
    }
  }
  // The run after the last "*", which is empty when the text ends with "*", is appended before
  // finish.
  pattern.matcher_.append_literal(text.substr(literal_start));
  pattern.matcher_.finish();
  return pattern;
}

}  // namespace shell
