#pragma once
// The matcher under the label and address patterns: literal bytes, "*" (any run of bytes) and
// segments (one or more bytes other than a delimiter), matched against the whole text. Simple
// shapes (anything, one literal, a literal prefix or suffix) take a fast path; the rest runs as
// a small automaton. Matching allocates nothing for patterns of up to 512 items.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

class GlobMatcher {
 public:
  // A matcher that matches anything.
  GlobMatcher() = default;

  void clear();
  void append_literal(std::string_view text);
  void append_star();
  // One or more bytes other than `delimiter`; -1 for no delimiter.
  void append_segment(int delimiter);
  // Must be called after the last append, before matching.
  void finish();

  bool matches(std::string_view text) const;
  bool matches_anything() const { return shape_ == Shape::any; }

 private:
  enum class Shape : std::uint8_t { any, exact, prefix, suffix, stars, general };
  enum class AtomType : std::uint8_t { byte, star, segment_first, segment_rest };
  struct Atom {
    AtomType type;
    char ch;
  };

  bool match_stars(std::string_view text) const;
  bool match_general(std::string_view text) const;

  std::vector<Atom> atoms_{Atom{AtomType::star, 0}};
  std::string literal_;  // the literal of the exact, prefix and suffix shapes
  int delimiter_ = -1;
  Shape shape_ = Shape::any;
};

}  // namespace shell::detail
