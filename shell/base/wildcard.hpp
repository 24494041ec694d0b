#pragma once
// Window label patterns: "*" stands for any run of characters (none included); every other
// character matches itself, case and all. The other glob syntaxes ("?", "[...]", "{...}", "\")
// are refused rather than taken literally, so that a pattern never means less than it seems to.

#include "shell/base/glob.hpp"
#include "shell/base/pattern_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace shell {

class LabelPattern {
 public:
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const { return matcher_.matches(label); }

 private:
  // Made only by parsing: a blank pattern would match every label.
  LabelPattern() = default;
  friend std::expected<LabelPattern, PatternError> parse_label_pattern(std::string_view);
  std::string text_;
  detail::GlobMatcher matcher_;
};

std::expected<LabelPattern, PatternError> parse_label_pattern(std::string_view text);

}  // namespace shell
