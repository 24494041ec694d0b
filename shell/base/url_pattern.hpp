#pragma once
// Address patterns: the constructor-string form of the URL Pattern syntax, for what this system
// needs. Each component (scheme, user name, password, host, port, path, search, fragment) is
// literal text, "*" wildcards (any text) and ":name" groups (one or more characters; in the host
// no ".", in the path no "/"). A search or fragment that the text leaves out or leaves empty, and
// a path that it leaves out, leaves empty or gives as "/", match anything. Regular-expression
// groups, "{ }" groups and the modifiers "?", "+" and "*" after a part are refused.

#include "shell/base/glob.hpp"
#include "shell/base/pattern_error.hpp"
#include "shell/base/url.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace shell {

class UrlPattern {
 public:
  enum class Component : std::size_t {
    scheme, username, password, host, port, path, search, fragment
  };
  static constexpr std::size_t component_count = 8;

  // The pattern text as it was given.
  const std::string& text() const { return text_; }
  // The canonical pattern of one component, as it is matched ("*" where anything goes).
  const std::string& component(Component c) const {
    return components_[static_cast<std::size_t>(c)];
  }

  // Matches a parsed address: every component of `url` (the empty text for an absent host,
  // port, search or fragment; the empty port for the scheme's default) against its pattern.
  // Allocates nothing.
  bool matches(const Url& url) const;
  // Parses `address` first; an address that is not a URL matches nothing.
  bool matches(std::string_view address) const;

 private:
  // Made only by parsing: a blank pattern would match every address.
  UrlPattern() = default;
  friend std::expected<UrlPattern, PatternError> parse_remote_address_pattern(std::string_view);

  std::string text_;
  std::array<std::string, component_count> components_{"*", "*", "*", "*", "*", "*", "*", "*"};
  std::array<detail::GlobMatcher, component_count> matchers_;
};

std::expected<UrlPattern, PatternError> parse_remote_address_pattern(std::string_view text);

}  // namespace shell
