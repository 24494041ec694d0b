#include "shell/base/url_pattern.hpp"

#include <gtest/gtest.h>

namespace {

using Component = shell::UrlPattern::Component;

shell::UrlPattern pattern(const char* text) {
  auto parsed = shell::parse_remote_address_pattern(text);
  if (!parsed) ADD_FAILURE() << parsed.error().diagnostic();
  return parsed ? *parsed : *shell::parse_remote_address_pattern("invalid://never-matches/x");
}

struct MatchCase {
  const char* pattern;
  const char* address;
  bool matches;
};

const MatchCase match_cases[] = {
    // The four remote address patterns of the permission table, and the scope text "file://*:*".
    {"https://*:*", "https://example.com/", true},
    {"https://*:*", "https://example.com:8443/a/b?c=d#e", true},
    {"https://*:*", "https://user:pw@x.y/", true},
    {"https://*:*", "HTTPS://EXAMPLE.COM", true},
    {"https://*:*", "https://[::1]:1/", true},
    {"https://*:*", "http://example.com/", false},
    {"https://*:*", "wss://example.com/", false},
    {"https://*:*", "asset://localhost/x", false},
    {"http://*:*", "http://127.0.0.1:8080/x?y", true},
    {"http://*:*", "http://localhost/", true},
    {"http://*:*", "https://example.com/", false},
    {"file://*", "file:///etc/passwd", true},
    {"file://*", "file://server/share/x", true},
    {"file://*", "FILE:///x?y#z", true},
    {"file://*", "http://x/", false},
    {"file://*:*", "file:///etc/passwd", true},
    {"file://*:*", "file://server/share/x", true},
    {"file://*:*", "https://x/", false},
    {"asset://localhost/*", "asset://localhost/a/b.png", true},
    {"asset://localhost/*", "asset://localhost/", true},
    {"asset://localhost/*", "asset://localhost/x?y#z", true},
    {"asset://localhost/*", "ASSET://localhost/x", true},
    {"asset://localhost/*", "asset://localhost", false},
    {"asset://localhost/*", "asset://other/x", false},
    {"asset://localhost/*", "asset://localhost:8080/x", false},
    {"asset://localhost/*", "asset://LOCALHOST/x", false},  // a non-special host keeps its case
    {"asset://localhost/*", "https://localhost/x", false},
    // Wildcard hosts.
    {"https://*.example.com", "https://a.example.com/", true},
    {"https://*.example.com", "https://a.b.example.com/x?y", true},
    {"https://*.example.com", "https://A.EXAMPLE.COM/", true},
    {"https://*.example.com", "https://example.com/", false},
    {"https://*.example.com", "https://a.example.com:8443/", false},  // no port: the default port
    {"https://*.example.com", "https://evil.com/?.example.com", false},
    {"https://*.example.com", "https://a.example.com.evil.com/", false},
    {"https://*.example.com", "http://a.example.com/", false},
    {"https://:sub.example.com", "https://a.example.com/", true},
    {"https://:sub.example.com", "https://a.b.example.com/", false},
    // Ports.
    {"https://example.com:8443/*", "https://example.com:8443/x", true},
    {"https://example.com:8443/*", "https://example.com/x", false},
    {"https://example.com:443/*", "https://example.com/x", true},
    {"https://example.com:443/*", "https://example.com:443/x", true},
    {"http://*:8080", "http://h:8080/", true},
    {"http://*:8080", "http://h/", false},
    {"http://*:80*", "http://h:8080/", true},
    {"http://*:80*", "http://h:9080/", false},
    // Paths: the "/" and empty path match anything; groups stop at "/".
    {"https://example.com/", "https://example.com/any/path?q#f", true},
    {"https://example.com", "https://example.com/any", true},
    {"https://example.com/api/*", "https://example.com/api/v1/x", true},
    {"https://example.com/api/*", "https://example.com/apix", false},
    {"https://example.com/api/:version/items", "https://example.com/api/v1/items", true},
    {"https://example.com/api/:version/items", "https://example.com/api/v1/v2/items", false},
    {"https://example.com/api/:version/items", "https://example.com/api//items", false},
    {"https://example.com/a/*/c/*", "https://example.com/a/b/c/d/e", true},
    {"https://example.com/a/*/c/*", "https://example.com/a/b/d/e", false},
    {"https://example.com/a b", "https://example.com/a b", true},
    {"https://example.com/x/../y", "https://example.com/y", true},
    {"https://example.com/\\*", "https://example.com/*", true},
    {"https://example.com/\\*", "https://example.com/x", false},
    // Search and fragment.
    {"https://example.com/x?q=1", "https://example.com/x?q=1", true},
    {"https://example.com/x?q=1", "https://example.com/x?q=2", false},
    {"https://example.com/x?q=1", "https://example.com/x", false},
    {"https://example.com/x?", "https://example.com/x?anything", true},
    {"https://example.com#frag", "https://example.com/any?x#frag", true},
    {"https://example.com#frag", "https://example.com/#other", false},
    // Credentials, other schemes, literal hosts in their canonical form.
    {"https://u\\:p@h/*", "https://u:p@h/x", true},
    {"https://u\\:p@h/*", "https://h/x", false},
    {"https://u\\:p@h/*", "https://u:q@h/x", false},
    // Unescaped, ":p" is a group in the user name, as the pattern syntax reads it.
    {"https://u:p@h/*", "https://uxyz@h/x", true},
    {"https://u:p@h/*", "https://u:p@h/x", false},
    {"*://h/*", "http://h/x", true},
    {"*://h/*", "ftp://h/x", true},
    {"http*://h", "https://h/", true},
    {"http*://h", "ws://h/", false},
    {"data:*", "data:text/plain,hi", true},
    {"data:*", "https://example.com/", false},
    {"HTTPS://Example.COM/*", "https://example.com/x", true},
    {"https://b\xc3\xbc" "cher.de/*", "https://xn--bcher-kva.de/x", true},
    {"https://b\xc3\xbc" "cher.de/*", "https://B\xc3\x9c" "CHER.de/x", true},
    {"https://*.b\xc3\xbc" "cher.de", "https://www.b\xc3\xbc" "cher.de/", true},
    {"https://[\\:\\:1]/*", "https://[0:0::1]/x", true},
    {"http://127.1/*", "http://127.0.0.1/x", true},
    // Addresses that are not URLs match nothing.
    {"https://*:*", "not a url", false},
    {"https://*:*", "https://", false},
    {"http://*:*", "", false},
};

TEST(UrlPattern, MatchesPageAddressesAfterUrlParsing) {
  for (const MatchCase& c : match_cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.address);
    EXPECT_EQ(pattern(c.pattern).matches(std::string_view(c.address)), c.matches);
    // The same decision on an address parsed beforehand.
    if (auto url = shell::parse_url(c.address)) {
      EXPECT_EQ(pattern(c.pattern).matches(*url), c.matches);
    }
  }
}

TEST(UrlPattern, DefaultsOfLeftOutComponents) {
  // A host without a port means the default port; a port given means that port or anything.
  auto file = pattern("file://*");
  EXPECT_EQ(file.text(), "file://*");
  EXPECT_EQ(file.component(Component::scheme), "file");
  EXPECT_EQ(file.component(Component::host), "*");
  EXPECT_EQ(file.component(Component::port), "");
  EXPECT_EQ(file.component(Component::path), "*");
  EXPECT_EQ(file.component(Component::search), "*");
  EXPECT_EQ(file.component(Component::fragment), "*");
  EXPECT_EQ(file.component(Component::username), "*");
  EXPECT_EQ(file.component(Component::password), "*");

  auto file_any_port = pattern("file://*:*");
  EXPECT_EQ(file_any_port.text(), "file://*:*");
  EXPECT_EQ(file_any_port.component(Component::port), "*");

  auto asset = pattern("asset://localhost/*");
  EXPECT_EQ(asset.component(Component::host), "localhost");
  EXPECT_EQ(asset.component(Component::port), "");
  EXPECT_EQ(asset.component(Component::path), "/*");

  // An empty search and fragment, and a "/" path, become "*".
  auto empty = pattern("https://h/?#");
  EXPECT_EQ(empty.component(Component::path), "*");
  EXPECT_EQ(empty.component(Component::search), "*");
  EXPECT_EQ(empty.component(Component::fragment), "*");

  EXPECT_EQ(pattern("https://example.com:0443").component(Component::port), "");
  EXPECT_EQ(pattern("http://h:0080").component(Component::port), "");
  EXPECT_EQ(pattern("https://h:8443").component(Component::port), "8443");
}

TEST(UrlPattern, LongPatternsWithGroupsMatchWholeSegments) {
  // Enough groups that the matcher's state no longer fits its inline storage.
  for (int count : {20, 200}) {
    std::string text = "https://h", address = "https://h", shorter = "https://h", empty = "https://h";
    for (int i = 0; i < count; ++i) {
      text += "/:p" + std::to_string(i);
      address += "/s" + std::to_string(i);
      if (i > 0) shorter += "/s" + std::to_string(i);
      empty += i == count / 2 ? std::string("/") : "/s" + std::to_string(i);
    }
    SCOPED_TRACE(count);
    auto p = pattern(text.c_str());
    EXPECT_TRUE(p.matches(std::string_view(address)));
    EXPECT_FALSE(p.matches(std::string_view(shorter)));
    EXPECT_FALSE(p.matches(std::string_view(empty)));
    EXPECT_FALSE(p.matches(std::string_view(address + "/x")));
  }
}

struct RefusalCase {
  const char* pattern;
  std::size_t position;  // byte offset of the fault
  const char* message_part;
};

TEST(UrlPattern, RefusesWhatItDoesNotSupport) {
  const RefusalCase cases[] = {
      {"https://example.com/(\\d+)", 20, "regular-expression"},
      {"https://example.com/:id(\\d+)", 23, "regular-expression"},
      {"https://example.com/{a}", 20, "groups"},
      {"https://example.com/*?", 21, "modifiers"},
      {"https://example.com/:id?", 23, "modifiers"},
      {"https://example.com/:id+", 23, "modifiers"},
      {"https://example.com/**", 21, "modifiers"},
      {"https://example.com/a+b", 21, "modifier"},
      {"https://example.com/x?a?b", 23, "modifier"},
      {"https://example.com/:id/:id", 24, "used twice"},
      {"https://[::1]/", 9, "':' must start a group name"},
      {"https://h/\\", 10, "escapes nothing"},
      {"/relative/*", 0, "no scheme"},
      {"", 0, "no scheme"},
      {"example.com", 0, "no scheme"},
      {"https://exa mple.com", 8, "invalid host"},
      {"https://exa mple*.com", 8, "invalid character in the host"},
      {"https://example.com:80a", 20, "digits only"},
      {"https://example.com:99999", 20, "out of range"},
      {"1http://x", 0, "invalid scheme"},
      {"ht/tp://x", 0, "invalid scheme"},
      {"https://h\xff/", 0, "UTF-8"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto parsed = shell::parse_remote_address_pattern(c.pattern);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().position, c.position);
    EXPECT_NE(parsed.error().message.find(c.message_part), std::string::npos) << parsed.error().message;
    EXPECT_EQ(parsed.error().input, c.pattern);
  }
}

TEST(UrlPattern, DiagnosticIsOneLineNamingPatternAndPosition) {
  auto parsed = shell::parse_remote_address_pattern("https://example.com/*?");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().diagnostic(),
            "invalid remote address pattern \"https://example.com/*?\": modifiers ('?', '+', '*' "
            "after a wildcard or group) are not supported in address patterns at position 22");

  auto control = shell::parse_remote_address_pattern("https://a\nb/");
  ASSERT_FALSE(control);
  const std::string text = control.error().diagnostic();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("https://a\\x0Ab/"), std::string::npos) << text;
}

}  // namespace
