// Which addresses a page may open in a new window or web view, and the colours it may give.

#include "shell/services/common/addresses.hpp"

#include <gtest/gtest.h>

namespace {

using shell::page_openable_address;

TEST(PageOpenableAddress, RemotePagesOpenOnlyHttpAndHttps) {
  struct Case {
    const char* given;
    bool local;
    const char* opened;  // null: refused
  };
  const Case cases[] = {
      {"https://Example.com", false, "https://example.com/"},
      {"http://127.0.0.1:8080/a?b", false, "http://127.0.0.1:8080/a?b"},
      {"app://localhost/index.html", false, nullptr},
      {"asset://localhost/%2Fhome%2Fu%2Fa.html", false, nullptr},
      {"index.html", false, nullptr},  // a path is the application's own content
      {"file:///etc/passwd", false, nullptr},
      {"javascript:alert(1)", false, nullptr},
      {"data:text/html,<p>x", false, nullptr},
      {"app://localhost/index.html", true, "app://localhost/index.html"},
      {"asset://localhost/a.html", true, "asset://localhost/a.html"},
      {"/pages/b.html", true, "app://localhost/pages/b.html"},
      {"https://example.com/", true, "https://example.com/"},
      {"file:///etc/passwd", true, nullptr},
      {"javascript:alert(1)", true, nullptr},
      // Read as the parser reads it: a newline in the scheme goes, and the address is remote.
      {"ht\ntps://example.com/", false, "https://example.com/"},
      {"ht\ntps://example.com/", true, "https://example.com/"},
      {"\tapp://localhost/x.html", false, nullptr},
  };
  for (const auto& c : cases) {
    // One loop checks every case, so the trace names the case in any failure below.
    SCOPED_TRACE(std::string(c.given) + (c.local ? " from a local page" : " from a remote page"));
    auto r = page_openable_address(c.given, c.local);
    if (c.opened) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.opened);
    } else {
      // A refusal must quote the address as given, so the caller sees which one was turned away.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_NE(r.error().find(c.given), std::string::npos) << r.error();
    }
  }
}

// The reason names the rule broken: a scheme only a local page may open, a scheme other than http
// and https, or an address that does not parse at all.
TEST(PageOpenableAddress, RefusalsSayWhy) {
  EXPECT_NE(page_openable_address("app://localhost/x.html", false).error().find("only a local page"), std::string::npos);
  EXPECT_NE(page_openable_address("ftp://host/x", false).error().find("only http and https"), std::string::npos);
  EXPECT_NE(page_openable_address("http://[::1", false).error().find("does not parse"), std::string::npos);
}

TEST(ParseColorValue, TakesTheFormsOfAWindowConfiguration) {
  // "#f80" is the short form, each digit doubled: f gives 0xff, 8 gives 0x88, 0 gives 0x00, and
  // with no alpha given it is 255.
  auto rgb = shell::parse_color_value("#f80");
  ASSERT_TRUE(rgb.has_value());
  EXPECT_EQ(rgb->r, 0xff);
  EXPECT_EQ(rgb->g, 0x88);
  EXPECT_EQ(rgb->b, 0x00);
  EXPECT_EQ(rgb->a, 255);
  // An array gives the channels in order, so its fourth element, 4, is the alpha.
  auto array = shell::parse_color_value(nlohmann::json::array({1, 2, 3, 4}));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->a, 4);
  for (const auto& bad : {nlohmann::json("red"), nlohmann::json("#12345"), nlohmann::json::array({1, 2}),
                          nlohmann::json::array({1, 2, 300}), nlohmann::json(nullptr), nlohmann::json(7)}) {
    auto r = shell::parse_color_value(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    // error() may only be read when no value is held, hence the guard.
    if (!r) {
      EXPECT_NE(r.error().find("does not parse"), std::string::npos);
    }
  }
}

}  // namespace
