#include "shell/base/url.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* input;
  const char* base;      // nullptr: no base
  const char* expected;  // nullptr: not a URL
};

// Expected serialisations follow the URL Standard's parsing rules.
const Case cases[] = {
    // Case, trimming, tabs and newlines.
    {"http://Host", nullptr, "http://host/"},
    {"HTTPS://a.b:443/./x/../y?q#f", nullptr, "https://a.b/y?q#f"},
    {" \x01 http://example.com/ \n\x1f", nullptr, "http://example.com/"},
    {"ht\ttp://exa\nmple.com/p\ra", nullptr, "http://example.com/pa"},
    // Ports.
    {"http://example.com:80/", nullptr, "http://example.com/"},
    {"http://example.com:8080/", nullptr, "http://example.com:8080/"},
    {"https://example.com:0443/", nullptr, "https://example.com/"},
    {"ws://h:80/", nullptr, "ws://h/"},
    {"wss://h:443", nullptr, "wss://h/"},
    {"ftp://h:21/x", nullptr, "ftp://h/x"},
    {"http://h:/", nullptr, "http://h/"},
    {"http://h:65535/", nullptr, "http://h:65535/"},
    {"http://h:65536/", nullptr, nullptr},
    {"http://h:8a/", nullptr, nullptr},
    {"foo://h:80/", nullptr, "foo://h:80/"},
    {"foo://h:99999", nullptr, nullptr},
    // Credentials.
    {"http://user:pa ss@h/", nullptr, "http://user:pa%20ss@h/"},
    {"http://a@b@h/", nullptr, "http://a%40b@h/"},
    {"http://:@h/", nullptr, "http://h/"},
    {"http://u:p:q@h/", nullptr, "http://u:p%3Aq@h/"},
    {"http://user@/", nullptr, nullptr},
    // Slashes and backslashes.
    {"http:///h/", nullptr, "http://h/"},
    {"http:h/", nullptr, "http://h/"},
    {"http:\\\\h\\a\\b", nullptr, "http://h/a/b"},
    {"foo://h\\a", nullptr, nullptr},
    {"foo://h/a\\b", nullptr, "foo://h/a\\b"},
    // Percent-encoding sets.
    {"http://h/a b?c d#e f", nullptr, "http://h/a%20b?c%20d#e%20f"},
    {"http://h/<>\"`{}^|", nullptr, "http://h/%3C%3E%22%60%7B%7D%5E|"},
    {"http://h/?'\"<>#`", nullptr, "http://h/?%27%22%3C%3E#%60"},
    {"foo://h/?'", nullptr, "foo://h/?'"},
    {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
    {"http://h/\xc3\xbc?\xc3\xbc#\xc3\xbc", nullptr, "http://h/%C3%BC?%C3%BC#%C3%BC"},
    {"http://h/\xff", nullptr, "http://h/%EF%BF%BD"},
    {"http://h/\x7f", nullptr, "http://h/%7F"},
    // Dot segments.
    {"http://h/a/./b/../c/%2e/%2E%2e/d", nullptr, "http://h/a/d"},
    {"http://h/a/..", nullptr, "http://h/"},
    {"http://h/a/.", nullptr, "http://h/a/"},
    {"http://h/../../x", nullptr, "http://h/x"},
    {"foo://h/a/../b", nullptr, "foo://h/b"},
    // IPv4 in its number forms.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
    {"http://3232235521/", nullptr, "http://192.168.0.1/"},
    {"http://192.168.257/", nullptr, "http://192.168.1.1/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://0x/", nullptr, "http://0.0.0.0/"},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://4294967296/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://example.1a/", nullptr, "http://example.1a/"},
    {"foo://1.2/", nullptr, "foo://1.2/"},
    // IPv6.
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
    {"http://[1:2:3:4:5:6:0:8]/", nullptr, "http://[1:2:3:4:5:6:0:8]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/"},
    {"http://[ABCD::]:8080/", nullptr, "http://[abcd::]:8080/"},
    {"http://[::1/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[::1::2]/", nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"http://[::01.2.3.4]/", nullptr, nullptr},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    // Domains: percent-decoding, IDNA, forbidden code points.
    {"http://ex%41mple.COM./", nullptr, "http://example.com./"},
    {"http://b\xc3\xbc" "cher.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://%C3%BC.com/", nullptr, "http://xn--tda.com/"},
    {"http://fa\xc3\x9f.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://XN--BCHER-KVA.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://xn--/", nullptr, nullptr},
    {"http://a b/", nullptr, nullptr},
    {"http://a%20b/", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://%ff/", nullptr, nullptr},
    {"http://%30%78%30%2e%31/", nullptr, "http://0.0.0.1/"},
    {"http://", nullptr, nullptr},
    // Non-special schemes: opaque hosts and opaque paths.
    {"foo://Host/a", nullptr, "foo://Host/a"},
    {"foo:bar", nullptr, "foo:bar"},
    {"mailto:A@b", nullptr, "mailto:A@b"},
    {"foo:///x", nullptr, "foo:///x"},
    {"foo:/x", nullptr, "foo:/x"},
    {"foo:", nullptr, "foo:"},
    {"web+x:foo bar ?q", nullptr, "web+x:foo bar%20?q"},
    {"web+x:a\x01" "b", nullptr, "web+x:a%01b"},
    {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    {"foo://a%zz/", nullptr, "foo://a%zz/"},
    {"sc://\xc3\xb1/", nullptr, "sc://%C3%B1/"},
    {"sc://%/", nullptr, "sc://%/"},
    // File URLs.
    {"file:///etc/passwd", nullptr, "file:///etc/passwd"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file://Host/x", nullptr, "file://host/x"},
    {"file:c:\\x", nullptr, "file:///c:/x"},
    {"file:///C|/x", nullptr, "file:///C:/x"},
    {"file:///C:/x/../..", nullptr, "file:///C:/"},
    {"file:/x", nullptr, "file:///x"},
    {"file:x", nullptr, "file:///x"},
    {"file://h:80/", nullptr, nullptr},
    // Without a base, a relative reference is not a URL.
    {"", nullptr, nullptr},
    {"//x", nullptr, nullptr},
    {"1http://x/", nullptr, nullptr},
    // Relative references (the examples of RFC 3986, as the URL Standard resolves them).
    {"g:h", "http://a/b/c/d;p?q", "g:h"},
    {"g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"./g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"g/", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"/g", "http://a/b/c/d;p?q", "http://a/g"},
    {"//g", "http://a/b/c/d;p?q", "http://g/"},
    {"?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/d;p?q", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
    {";x", "http://a/b/c/d;p?q", "http://a/b/c/;x"},
    {"", "http://a/b/c/d;p?q#f", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/d;p?q", "http://a/b/c/"},
    {"..", "http://a/b/c/d;p?q", "http://a/b/"},
    {"../../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"g;x=1/../y", "http://a/b/c/d;p?q", "http://a/b/c/y"},
    {"http:g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"\\\\x\\y", "http://a/b/c/d;p?q", "http://x/y"},
    {"https:g", "http://a/b/c/d;p?q", "https://g/"},
    {"x", "foo://h/a/b", "foo://h/a/x"},
    {"#f", "mailto:x@y", "mailto:x@y#f"},
    {"z", "mailto:x@y", nullptr},
    {"/x", "file:///C:/a/b", "file:///C:/x"},
    {"..", "file:///C:/a", "file:///C:/"},
    {"?q", "file:///a/b", "file:///a/b?q"},
};

TEST(Url, ParsesAndSerialisesAsTheStandardDoes) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("input: ") + c.input + (c.base ? std::string(" base: ") + c.base : ""));
    std::optional<shell::Url> base;
    if (c.base) {
      auto parsed = shell::parse_url(c.base);
      ASSERT_TRUE(parsed) << parsed.error();
      base = *parsed;
    }
    auto url = shell::parse_url(c.input, base ? &*base : nullptr);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.expected);
    // A serialised URL parses to itself.
    auto again = shell::parse_url(url->href());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *url);
  }
}

TEST(Url, ExposesItsComponents) {
  auto url = shell::parse_url("HTTPS://u:p@Example.com:8443/a/b?q=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_TRUE(url->special());

  auto opaque = shell::parse_url("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->path, "someone@example.com");
  EXPECT_FALSE(opaque->special());

  // An empty query or fragment is present, unlike a missing one.
  auto empty = shell::parse_url("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  auto none = shell::parse_url("http://h/");
  EXPECT_EQ(none->query, std::nullopt);
  EXPECT_EQ(none->fragment, std::nullopt);
  EXPECT_EQ(none->port, std::nullopt);

  auto file = shell::parse_url("file:///tmp/x");
  EXPECT_EQ(file->host, "");
}

TEST(Url, LeavesCredentialsOutOnRequest) {
  auto url = shell::parse_url("https://user:secret@h.example/x?y#z");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://user:secret@h.example/x?y#z");
  EXPECT_EQ(url->href_without_credentials(), "https://h.example/x?y#z");
}

TEST(Url, Origin) {
  const std::pair<const char*, const char*> origins[] = {
      {"https://h:8443/x", "https://h:8443"},
      {"http://h:80/x", "http://h"},
      {"wss://h/", "wss://h"},
      {"ftp://h/", "ftp://h"},
      {"https://u:p@[::1]/", "https://[::1]"},
      {"file:///x", "null"},
      {"foo://h/", "null"},
      {"data:text/plain,x", "null"},
      {"blob:https://a.com/uuid", "https://a.com"},
      {"blob:file:///x", "null"},
      {"blob:nonsense", "null"},
  };
  for (auto [input, origin] : origins) {
    auto url = shell::parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(shell::percent_decode("a%41%4a%zz%4"), "aAJ%zz%4");
  EXPECT_EQ(shell::percent_decode("%%41%"), "%A%");
  EXPECT_EQ(shell::percent_decode("%C3%BC"), "\xc3\xbc");
  EXPECT_EQ(shell::percent_decode("%00"), std::string(1, '\0'));
}

// A host longer than the bound is refused before it is converted (whose time grows with the
// square of its length), in every form and by every user of the parser.
TEST(Url, AHostIsBoundedBeforeItIsConverted) {
  const std::size_t max = shell::max_host_length;
  const std::string refused = "host longer than 4096 bytes";
  const std::string ascii(max, 'a');
  std::string international;  // "é." labels, as long as the bound allows
  while (international.size() + 3 <= max) international += "\xc3\xa9.";
  international.resize(max, 'a');
  const std::pair<std::string, bool> hosts[] = {
      {ascii, true}, {ascii + "a", false},
      {international, true}, {international + "a", false},
  };
  for (const auto& [host, parses] : hosts) {
    SCOPED_TRACE(host.size());
    auto url = shell::parse_url("https://" + host + "/");
    if (parses) {
      EXPECT_TRUE(url) << url.error();
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), refused);
    }
  }
  // An opaque host, and a whole address of half a million "é." labels (seconds to convert), too.
  EXPECT_EQ(shell::parse_url("foo://" + ascii + "a/").error(), refused);
  std::string labels;
  for (int i = 0; i < 512'000; ++i) labels += "\xc3\xa9.";
  EXPECT_EQ(shell::parse_url("https://" + labels + "/").error(), refused);
}

TEST(Url, HasSchemeAsTheParserReadsIt) {
  for (std::string_view yes : {"https://a/", "web+app.v-2:x", "A:b", " \x01ht\ntp:x", "\tasset://localhost/a"})
    EXPECT_TRUE(shell::has_scheme(yes)) << yes;
  for (std::string_view no : {"", "index.html", "/a:b", "//h/a", "1http:x", "a b:c", ":x", "http", "\xc3\xa9:x"})
    EXPECT_FALSE(shell::has_scheme(no)) << no;
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(shell::default_port("http"), 80);
  EXPECT_EQ(shell::default_port("https"), 443);
  EXPECT_EQ(shell::default_port("ws"), 80);
  EXPECT_EQ(shell::default_port("wss"), 443);
  EXPECT_EQ(shell::default_port("ftp"), 21);
  EXPECT_EQ(shell::default_port("file"), std::nullopt);
  EXPECT_EQ(shell::default_port("asset"), std::nullopt);
}

}  // namespace
