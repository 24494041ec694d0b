#include "shell/process/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsErrorText, DescriptionThenTheNumber) {
  EXPECT_EQ(shell::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(shell::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(LossyUtf8, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // The Unicode Standard's own example of substituting maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"fo\x80", "fo" + r},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xE2\x82", r},                      // cut short at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::lossy_utf8_text(c.in), c.out) << c.in;
  EXPECT_TRUE(shell::is_valid_utf8("\xC3\xA9"));
  EXPECT_FALSE(shell::is_valid_utf8("\xC3"));
}

TEST(QuotedText, EscapesAsTheMessagesShowRawBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"fo\x80", R"("fo\x80")"},
      {"a\tb\"c'd\xFF", R"("a\tb\"c'd\xFF")"},
      {"\r\n\\", R"("\r\n\\")"},
      {"e\xCC\x81", R"("e\u{301}")"},         // combining acute accent: Grapheme_Extend
      {"no\xC2\xA0" "break", R"("no\u{a0}break")"},  // Zs other than the space
      {"a b", R"("a b")"},
      {std::string("\0\x1b", 2), R"("\u{0}\u{1b}")"},  // Cc
      {"\xE2\x80\x8B", R"("\u{200b}")"},               // Cf
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xEE\x80\x80", R"("\u{e000}")"},                      // Co
      {"\xF3\xA0\x80\x80\xF0\x9F\x98\x80", "\"\\u{e0000}\xF0\x9F\x98\x80\""},  // Cn, then an emoji
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xE2\x82", R"("\xE2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::quoted_text(c.in), c.out) << c.out;
}

}  // namespace
