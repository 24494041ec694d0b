#pragma once
// Text forms that child processes and the system library need: the display text of an operating
// system error, UTF-8 decoding with the Unicode Standard's substitution of maximal subparts, and
// the quoted (escaped) form in which raw bytes are shown inside a message.

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// The system's description of `errnum`, then " (os error ", the number and ")".
std::string os_error_text(int errnum);

// One step of UTF-8 decoding. `valid`: a whole character `code_point` of `length` bytes.
// Otherwise the `length` bytes are one maximal ill-formed subsequence (at least one byte).
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};
// `bytes` must not be empty.
Utf8Step next_utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 passes unchanged; each maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy_utf8_text(std::string_view bytes);

// The bytes in double quotes: tab, carriage return and line feed as \t, \r and \n, backslash and
// double quote behind a backslash; grapheme extenders and characters of the categories Cc, Cf,
// Cs, Co, Cn, Zl, Zp and Zs (the space excepted) as \u{hex}; each byte that belongs to no valid
// character as \xHH; every other character as itself.
std::string quoted_text(std::string_view bytes);

}  // namespace shell
