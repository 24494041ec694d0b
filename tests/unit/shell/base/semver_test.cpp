/*
 * Checks the semantic version parser on valid and invalid texts. Valid texts must parse into the
 * expected major, minor, patch, pre-release and build parts, and must print back as the same text.
 * Invalid texts must fail with an error that keeps the input, points at the offending byte and
 * names the reason. The error's diagnostic must render all of this as one readable line.
 */
#include "shell/base/semver.hpp"

#include <gtest/gtest.h>

namespace {

// Expected parts of one valid text; an absent pre-release or build is the empty string.
struct Valid {
  const char* text;
  std::uint64_t major, minor, patch;
  const char* pre_release;
  const char* build;
};

TEST(SemanticVersion, ParsesValidVersions) {
  // Alphanumeric pre-release identifiers may start with zero ("0A", "00a"), and so may build
  // identifiers ("001"). Hyphens count as identifier characters. The last case is the largest
  // value a std::uint64_t holds.
  const Valid cases[] = {
      {"1.0.0", 1, 0, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha", 1, 2, 3, "alpha", ""},
      {"1.2.3-alpha.1", 1, 2, 3, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-0A.00a", 1, 0, 0, "0A.00a", ""},
      {"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const Valid& c : cases) {
    auto v = shell::parse_semantic_version(c.text);
    // ASSERT stops at the first text that fails to parse and prints its diagnostic.
    ASSERT_TRUE(v) << v.error().diagnostic();
    EXPECT_EQ(*v, (shell::SemanticVersion{c.major, c.minor, c.patch, c.pre_release, c.build})) << c.text;
    // Printing must give back exactly the input.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

struct Invalid {
  const char* text;
  std::size_t position;
  const char* message_part;
};

TEST(SemanticVersion, RefusesInvalidVersionsSayingWhereAndWhy) {
  // Positions are zero-based byte offsets where the fault is found. For example, "1" fails at 1,
  // the end of the text, and "1.0.0-a..b" fails at 8, where the empty identifier between the two
  // dots starts. A number one past the largest std::uint64_t is refused at the start of that
  // number.
  const Invalid cases[] = {
      {"", 0, "empty"},
      {"1", 1, "expected '.' after the major version, found the end of the text"},
      {"1.2", 3, "expected '.' after the minor version"},
      {"1.2.", 4, "expected a digit of the patch version"},
      {"1.2.3.", 5, "unexpected '.' after the patch version"},
      {"01.0.0", 0, "major version has a leading zero"},
      {"1.02.0", 2, "minor version has a leading zero"},
      {"1.0.00", 4, "patch version has a leading zero"},
      {"1.0.0-", 6, "empty identifier in the pre-release"},
      {"1.0.0-a..b", 8, "empty identifier in the pre-release"},
      {"1.0.0-a.", 8, "empty identifier in the pre-release"},
      {"1.0.0-01", 6, "leading zero in the pre-release"},
      {"1.0.0-a.007", 8, "leading zero in the pre-release"},
      {"1.0.0+", 6, "empty identifier in the build metadata"},
      {"1.0.0+a_b", 7, "invalid '_' in the build metadata"},
      {"1.0.0-a+b+c", 9, "invalid '+' in the build metadata"},
      {"1.0.0-\xc3\xa9", 6, "invalid '\xc3\xa9' in the pre-release"},
      {"v1.0.0", 0, "expected a digit of the major version, found 'v'"},
      {" 1.0.0", 0, "expected a digit"},
      {"1.0.0 ", 5, "unexpected ' ' after the patch version"},
      {"1.-1.0", 2, "expected a digit of the minor version, found '-'"},
      {"18446744073709551616.0.0", 0, "larger than 18446744073709551615"},
      {"1.0.99999999999999999999", 4, "patch version is larger"},
  };
  for (const Invalid& c : cases) {
    auto v = shell::parse_semantic_version(c.text);
    ASSERT_FALSE(v) << c.text;
    // The error keeps the whole input text.
    EXPECT_EQ(v.error().input, c.text);
    EXPECT_EQ(v.error().position, c.position) << c.text;
    // Messages are matched by fragment, so wording around the fragment may change without breaking
    // these cases.
    EXPECT_NE(v.error().message.find(c.message_part), std::string::npos)
        << c.text << ": " << v.error().message;
  }
}

TEST(SemanticVersion, DiagnosticIsOneReadableLine) {
  // The diagnostic reports the offset plus one, so the fault at offset 0 of "01.0.0" reads
  // "position 1".
  EXPECT_EQ(shell::parse_semantic_version("01.0.0").error().diagnostic(),
            "invalid semantic version \"01.0.0\": the major version has a leading zero at position 1");
  // Positions count characters; control bytes are escaped so the report stays on one line.
  EXPECT_EQ(shell::parse_semantic_version("1.0.0-\xc3\xa9\n").error().diagnostic(),
            "invalid semantic version \"1.0.0-\xc3\xa9\\x0A\": invalid '\xc3\xa9' in the pre-release "
            "at position 7");
  // The newline sits at offset 5, right after the patch version, and so is reported at position 6.
  EXPECT_EQ(shell::parse_semantic_version("1.0.0\n").error().diagnostic(),
            "invalid semantic version \"1.0.0\\x0A\": unexpected control byte \\x0A after the "
            "patch version at position 6");
}

}  // namespace
