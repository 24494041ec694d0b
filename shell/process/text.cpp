/*
 * Turns operating system error numbers and raw bytes into display text. next_utf8_step is the one
 * UTF-8 decoder here: is_valid_utf8, lossy_utf8_text and quoted_text each walk their input by
 * taking a step and removing its length, and those loops end only because every step has a length
 * of at least one. takes_brace_form asks ICU for character properties to choose which valid
 * characters quoted_text escapes.
 */
#include "shell/process/text.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstring>

namespace shell {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU variant: returns a pointer to the description, which may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For errnum 2 the result is the system's description followed by " (os error 2)".
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

Utf8Step next_utf8_step(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Length and the range of the second byte by the lead byte (Unicode Table 3-7); the bytes
  // after the second are always 80..BF.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // Lead bytes 80..C1 and F5..FF reach the final else branch, which makes each of them a one-byte
  // ill-formed subsequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // E0 with A0 as the floor rules out overlong three-byte forms; ED with 9F as the ceiling rules
    // out surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    // F0 with 90 as the floor rules out overlong four-byte forms; F4 with 8F as the ceiling stops
    // code points above 10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    // Truncated input: E2 82 at the end gives length 2, the lead byte and the good continuation
    // byte.
    if (i >= bytes.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted, so E0 80 gives length 1 and the 80 is judged on its own
    // at the next step.
    if (b < l || b > h) return {0, i, false};
    // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto step = next_utf8_step(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string lossy_utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Copy the longest valid run at once: outputs are mostly valid and can be large.
    std::size_t run = 0;
    Utf8Step step;
    while (run < bytes.size() && (step = next_utf8_step(bytes.substr(run))).valid) run += step.length;
    out.append(bytes.data(), run);
    bytes.remove_prefix(run);
    if (bytes.empty()) break;
    out += "\xEF\xBF\xBD";
    // E2 82 41 gives one replacement for E2 82, and the next pass copies the 41.
    bytes.remove_prefix(step.length);
  }
  return out;
}

namespace {

bool takes_brace_form(char32_t c) {
  // The space is in Zs but is kept as itself.
  if (c == U' ') return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted_text(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    const auto step = next_utf8_step(bytes);
    if (!step.valid) {
      // Each byte is escaped on its own, in upper case: E2 82 at the end gives \xE2\x82.
      for (std::size_t i = 0; i < step.length; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        out += hex;
      }
    } else {
      switch (step.code_point) {
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\\': out += "\\\\"; break;
        case U'"': out += "\\\""; break;
        default:
          if (takes_brace_form(step.code_point)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(step.code_point));
            out += hex;
          } else
            out.append(bytes.data(), step.length);
      }
    }
    bytes.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

}  // namespace shell
