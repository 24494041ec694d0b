/*
 * Compiles a glob pattern into a string of atom types with their bytes alongside, and matches
 * texts against it. A pattern is built by clear, then any mix of appends, then finish, which picks
 * a shape from the atoms. matches only reads that shape and the atoms. A pattern with only
 * literals, or with one star at either end, compares a single slice of chars_. Other star-only
 * patterns use a backtracking walk, and any segment sends matching through the bit-set automaton.
 */
#include "shell/base/glob.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <span>
#include <vector>

namespace shell::detail {

void GlobMatcher::clear() {
  types_.clear();
  chars_.clear();
  delimiter_ = -1;
  shape_ = Shape::general;
}

void GlobMatcher::append_literal(std::string_view text) {
  types_.append(text.size(), byte);
  chars_.append(text);
}

void GlobMatcher::append_star() {
  // Two stars in a row match what one does.
  if (!types_.empty() && types_.back() == star) return;
  // Skipping a repeated star keeps the star count exact for finish, so "a**" stays a prefix
  // pattern.
  types_ += star;
  chars_ += '\0';
}

void GlobMatcher::append_segment(int delimiter) {
  // A matcher holds one delimiter, and the last segment appended sets it for all of them.
  delimiter_ = delimiter;
  // Two atoms give "one or more": segment_first must take one non-delimiter byte, then
  // segment_rest takes any further ones or none.
  types_ += segment_first;
  types_ += segment_rest;
  chars_.append(2, '\0');
}

void GlobMatcher::finish() {
  const std::size_t n = types_.size();
  std::size_t stars = 0, segments = 0;
  for (char t : types_) {
    stars += t == star;
    segments += t == segment_first;
  }
  // These describe the slice literal() returns, and they are reset so that shapes without a
  // literal leave none behind.
  literal_from_ = 0;
  literal_size_ = 0;
  if (segments > 0) {
    shape_ = Shape::general;
  } else if (stars == 0) {
    shape_ = Shape::exact;
    literal_size_ = static_cast<std::uint32_t>(n);
  } else if (stars == 1 && n == 1) {
    shape_ = Shape::any;
  } else if (stars == 1 && types_.back() == star) {
    shape_ = Shape::prefix;
    literal_size_ = static_cast<std::uint32_t>(n - 1);
  } else if (stars == 1 && types_.front() == star) {
    shape_ = Shape::suffix;
    literal_from_ = 1;
    literal_size_ = static_cast<std::uint32_t>(n - 1);
  } else {
    // This covers more than one star, or one star between literals such as "a*b".
    shape_ = Shape::stars;
  }
}

bool GlobMatcher::matches(std::string_view text) const {
  switch (shape_) {
    case Shape::any:
      return true;
    case Shape::exact:
      return text == literal();
    case Shape::prefix:
      return text.starts_with(literal());
    case Shape::suffix:
      return text.ends_with(literal());
    case Shape::stars:
      return match_stars(text);
    case Shape::general:
      return match_general(text);
  }
  return false;
}

// Literals and stars only: the classic two-finger walk, going back to the last star on a
// mismatch. Linear in practice, quadratic at worst, and no state beyond a few indices.
bool GlobMatcher::match_stars(std::string_view text) const {
  const std::size_t n = types_.size();
  std::size_t a = 0, t = 0;
  // A star_atom of n means no star has been seen yet. star_text is where the last star started
  // taking bytes.
  std::size_t star_atom = n, star_text = 0;
  while (t < text.size()) {
    if (a < n && types_[a] == byte && chars_[a] == text[t]) {
      ++a;
      ++t;
    } else if (a < n && types_[a] == star) {
      star_atom = a++;
      star_text = t;
    } else if (star_atom != n) {
      a = star_atom + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (a < n && types_[a] == star) ++a;
  // Trailing stars match the empty rest, so "ab*" matches "ab".
  return a == n;
}

// Segments as well: a set of automaton states, one bit per atom ("the atoms before this one
// have matched"), advanced byte by byte. Linear in the text times the pattern's length.
bool GlobMatcher::match_general(std::string_view text) const {
  const std::size_t n = types_.size();
  // Bit i means atoms 0..i-1 have matched, and bit n means the whole pattern has, so n + 1 bits
  // are needed. Up to eight words per set (n below 512), both sets live on the stack.
  const std::size_t words = (n + 1 + 63) / 64;
  constexpr std::size_t inline_words = 8;
  std::array<std::uint64_t, 2 * inline_words> inline_bits{};
  std::vector<std::uint64_t> heap_bits;
  std::span<std::uint64_t> bits;
  if (words <= inline_words) {
    bits = std::span(inline_bits).first(2 * words);
  } else {
    heap_bits.assign(2 * words, 0);
    bits = heap_bits;
  }
  // cur and next are disjoint halves. Each byte fills next from cur, then the two swap.
  std::span<std::uint64_t> cur = bits.first(words), next = bits.last(words);

  auto test = [](std::span<std::uint64_t> s, std::size_t i) { return (s[i / 64] >> (i % 64)) & 1; };
  auto set = [](std::span<std::uint64_t> s, std::size_t i) { s[i / 64] |= std::uint64_t{1} << (i % 64); };
  // Star-like atoms may match nothing, so their state also stands for the next one.
  auto close = [&](std::span<std::uint64_t> s) {
    // The ascending sweep passes a state along a chain of star-like atoms in one pass.
    // segment_first is left out because it needs a byte.
    for (std::size_t i = 0; i < n; ++i)
      if ((types_[i] == star || types_[i] == segment_rest) && test(s, i)) set(s, i + 1);
  };
  auto empty = [](std::span<std::uint64_t> s) {
    for (std::uint64_t w : s)
      if (w != 0) return false;
    return true;
  };

  set(cur, 0);
  close(cur);
  for (char c : text) {
    for (std::uint64_t& w : next) w = 0;
    const bool delimiter = delimiter_ >= 0 && static_cast<unsigned char>(c) == delimiter_;
    for (std::size_t word = 0; word < words; ++word) {
      for (std::uint64_t w = cur[word]; w != 0; w &= w - 1) {
        const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(w));
        // Bit n stands for no atom, so a state that has matched everything dies on any further
        // byte.
        if (i >= n) continue;
        switch (types_[i]) {
          case byte:
            if (chars_[i] == c) set(next, i + 1);
            break;
          // The star takes this byte and stays where it is, and close then lets it end here as
          // well.
          case star:
            set(next, i);
            break;
          case segment_first:
            if (!delimiter) set(next, i + 1);
            break;
          case segment_rest:
            if (!delimiter) set(next, i);
            break;
        }
      }
    }
    close(next);
    // A dead set cannot revive, so the text is refused without reading the rest. For "a" plus a
    // '/' segment, "ab" survives while "a/" dies at the '/'.
    if (empty(next)) return false;
    std::swap(cur, next);
  }
  // Only bit n after the last byte means the whole text matched.
  return test(cur, n);
}

}  // namespace shell::detail
