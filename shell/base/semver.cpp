/*
 * Parses a version text in one left-to-right pass. Parser keeps the position and the first error.
 * Each step (number, dot, identifiers) returns false once fail has stored its error, and parse
 * then returns that stored error, so the report names the first fault met. Each call of
 * parse_semantic_version uses a fresh Parser. to_string writes the parts back and leaves out an
 * empty pre-release or build.
 */
#include "shell/base/semver.hpp"

#include "shell/base/diagnostic.hpp"

#include <limits>
#include <optional>

namespace shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<SemanticVersion, VersionError> parse() {
    if (text_.empty()) return fail(0, "the text is empty");
    SemanticVersion v;
    // The short-circuit stops at the first failing step, whose error is already in error_.
    if (!number(v.major, "major version") || !dot("major version") ||
        !number(v.minor, "minor version") || !dot("minor version") ||
        !number(v.patch, "patch version"))
      return std::unexpected(*error_);
    // "-" is taken only right after the patch number, and "+" only after the patch number or the
    // pre-release.
    if (peek() == '-') {
      ++pos_;
      if (!identifiers(v.pre_release, "pre-release", true)) return std::unexpected(*error_);
    }
    if (peek() == '+') {
      ++pos_;
      if (!identifiers(v.build, "build metadata", false)) return std::unexpected(*error_);
    }
    // Any byte left over is a fault. "1.2.3x" fails at offset 5 with "unexpected 'x' after the
    // patch version", which is reported as position 6.
    if (pos_ != text_.size())
      return fail(pos_, "unexpected " + detail::describe_char(text_, pos_) + " after the " +
                            (v.build.empty() ? v.pre_release.empty() ? "patch version" : "pre-release"
                                             : "build metadata"));
    return v;
  }

 private:
  // The '\0' returned at the end is none of digit, identifier byte, '.', '-' or '+', so every loop
  // and test stops there.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // The helpers that return bool drop this return value and rely on error_.
  std::unexpected<VersionError> fail(std::size_t at, std::string message) {
    error_ = VersionError{std::string(text_), at, std::move(message)};
    return std::unexpected(*error_);
  }

  bool number(std::uint64_t& out, std::string_view what) {
    const std::size_t start = pos_;
    if (!is_digit(peek())) {
      fail(pos_, "expected a digit of the " + std::string(what) + ", found " +
                     detail::describe_char(text_, pos_));
      return false;
    }
    std::uint64_t value = 0;
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Overflow is tested before multiplying, since value*10+digit fits exactly when value ≤
      // (max−digit)/10. With value 1844674407370955161, digit 5 passes and gives the maximum,
      // while digit 6 fails.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fail(start, "the " + std::string(what) + " is larger than 18446744073709551615");
        return false;
      }
      value = value * 10 + digit;
      ++pos_;
    }
    // This is checked after the digits are read, so "0" passes and "01" fails at its '0'.
    if (pos_ - start > 1 && text_[start] == '0') {
      fail(start, "the " + std::string(what) + " has a leading zero");
      return false;
    }
    out = value;
    return true;
  }

  bool dot(std::string_view after) {
    if (peek() != '.') {
      fail(pos_, "expected '.' after the " + std::string(after) + ", found " +
                     detail::describe_char(text_, pos_));
      return false;
    }
    ++pos_;
    return true;
  }

  // Dot-separated identifiers of [0-9A-Za-z-]; in a pre-release, numeric ones take no leading
  // zero. Stops at "+" or the end.
  bool identifiers(std::string& out, std::string_view what, bool numeric_rule) {
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t id_start = pos_;
      bool numeric = true;
      while (is_identifier_char(peek())) {
        // numeric stays true only while every byte is a digit, which the leading-zero rule needs.
        numeric = numeric && is_digit(text_[pos_]);
        ++pos_;
      }
      // When nothing was read, an identifier missing before '.', '+' or the end is reported as
      // empty, as in "1.0.0-" and "1.0.0-a..b". Any other byte is named as invalid.
      if (pos_ == id_start) {
        const char c = peek();
        if (pos_ == text_.size() || c == '.' || (numeric_rule && c == '+'))
          fail(pos_, "empty identifier in the " + std::string(what));
        else
          fail(pos_, "invalid " + detail::describe_char(text_, pos_) + " in the " + std::string(what));
        return false;
      }
      // The rule applies only to the pre-release: "1.0.0-01" fails, while "1.0.0+01" and
      // "1.0.0-0a" pass.
      if (numeric_rule && numeric && pos_ - id_start > 1 && text_[id_start] == '0') {
        fail(id_start, "numeric identifier with a leading zero in the " + std::string(what));
        return false;
      }
      if (peek() != '.') break;
      ++pos_;
    }
    const char c = peek();
    // Only the end, or a '+' that ends a pre-release, may follow the last identifier. A second
    // '+', as in "1.0.0+a+b", is invalid in build metadata.
    if (pos_ < text_.size() && !(numeric_rule && c == '+')) {
      fail(pos_, "invalid " + detail::describe_char(text_, pos_) + " in the " + std::string(what));
      return false;
    }
    // start lies after the '-' or '+', so the stored text holds neither.
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<VersionError> error_;
};

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  // Empty parts are left out, so a parsed version's text reads as it did when parsed.
  if (!pre_release.empty()) out += '-' + pre_release;
  if (!build.empty()) out += '+' + build;
  return out;
}

std::string VersionError::diagnostic() const {
  return detail::format_diagnostic("semantic version", input, position, message);
}

std::expected<SemanticVersion, VersionError> parse_semantic_version(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace shell
