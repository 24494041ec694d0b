#pragma once
// The matcher under the label and address patterns: literal bytes, "*" (any run of bytes) and
// segments (one or more bytes other than a delimiter), matched against the whole text. Simple
// shapes (anything, one literal, a literal prefix or suffix) take a fast path; the rest runs as
// a small automaton. Matching allocates nothing for patterns of up to 500 or so items.

#include <cstdint>
#include <string>
#include <string_view>

namespace shell::detail {

class GlobMatcher {
 public:
  // A matcher that matches anything.
  GlobMatcher() = default;

  // Starts over with an empty pattern (which matches only the empty text).
  void clear();
  void append_literal(std::string_view text);
  void append_star();
  // One or more bytes other than `delimiter`; -1 for no delimiter.
  void append_segment(int delimiter);
  // Must be called after the last append, before matching.
  void finish();

  bool matches(std::string_view text) const;

 private:
  enum class Shape : std::uint8_t { any, exact, prefix, suffix, stars, general };
  // One atom per byte of `types_`, with its byte (for literal atoms) at the same index of
  // `chars_`. Short patterns live in the strings' inline storage.
  static constexpr char byte = 'b', star = '*', segment_first = 's', segment_rest = 'r';

  std::string_view literal() const { return std::string_view(chars_).substr(literal_from_, literal_size_); }
  bool match_stars(std::string_view text) const;
  bool match_general(std::string_view text) const;

  std::string types_ = std::string(1, star);
  std::string chars_ = std::string(1, '\0');
  std::uint32_t literal_from_ = 0, literal_size_ = 0;
  int delimiter_ = -1;
  Shape shape_ = Shape::any;
};

}  // namespace shell::detail
