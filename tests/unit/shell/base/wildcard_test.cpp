#include "shell/base/wildcard.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* pattern;
  const char* label;
  bool matches;
};

TEST(LabelPattern, Matches) {
  const Case cases[] = {
      // The label patterns of the permission table.
      {"*", "main", true},
      {"*", "PreView", true},
      {"*", "settings-2", true},
      {"*", "", true},
      {"PreView", "PreView", true},
      {"PreView", "preview", false},
      {"PreView", "PreView2", false},
      {"PreView", "Pre", false},
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "", false},
      // Stars anywhere, with backtracking.
      {"win-*", "win-1", true},
      {"win-*", "win-", true},
      {"win-*", "win", false},
      {"*-tool", "paint-tool", true},
      {"*-tool", "paint-tools", false},
      {"*-tool-*", "a-tool-b", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "abcb", false},
      {"a**b", "ab", true},
      {"*.*", "a.b.c", true},
      {"*.*", "abc", false},
      {"ü*", "über", true},
  };
  for (const Case& c : cases) {
    auto pattern = shell::parse_label_pattern(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().diagnostic();
    EXPECT_EQ(pattern->text(), c.pattern);
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
  }
}

TEST(LabelPattern, RefusesOtherGlobSyntax) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0}, {"win?", 3}, {"[ab]", 0}, {"{a,b}", 0}, {"a\\*", 1}, {"a]", 1}, {"ma\tin", 2},
  };
  for (auto [text, position] : cases) {
    auto pattern = shell::parse_label_pattern(text);
    ASSERT_FALSE(pattern) << text;
    EXPECT_EQ(pattern.error().position, position) << text;
    EXPECT_EQ(pattern.error().input, text);
  }
  EXPECT_EQ(shell::parse_label_pattern("win?").error().diagnostic(),
            "invalid label pattern \"win?\": '?' is not supported: only '*' is a wildcard in label "
            "patterns at position 4");
  EXPECT_EQ(shell::parse_label_pattern("").error().diagnostic(),
            "invalid label pattern \"\": the pattern is empty at position 1");
}

}  // namespace
