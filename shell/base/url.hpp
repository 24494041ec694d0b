#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, for what this system meets:
// the special schemes (http, https, ws, wss, ftp, file) with their host parsing (IDNA, IPv4 in
// all its number forms, IPv6), default ports, dot segments and percent-encoding, and every
// other scheme as non-special with an opaque host or an opaque path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Url {
  std::string scheme;                 // lower case, no ":"
  std::string username, password;     // as serialised (percent-encoded)
  std::optional<std::string> host;    // serialised host: domain, dotted IPv4, "[v6]"; nullopt when none
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // serialised path ("/a/b", or the opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::string href() const;  // the full serialisation
  std::string href_without_credentials() const;
  // "scheme://host[:port]" for http(s), ws(s) and ftp (and a blob: URL of one of those), "null"
  // for every other URL, whose origin is opaque.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The longest host that the parser reads, in bytes as written. No DNS name is longer than 253
// bytes; international names cost the conversion to ASCII time that grows with the square of
// their length, so a longer host is refused before any of it is spent.
inline constexpr std::size_t max_host_length = 4096;

// Parses `input`, resolved against `base` when it is a relative reference. The error is a short
// English text saying why the input is not a URL ("host longer than 4096 bytes", ...).
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// Whether `input` starts with a scheme as the parser reads it, past the blanks it trims and the
// tabs and newlines it drops: an absolute address, which no base changes. False for a relative
// reference ("index.html", "/a", "//host/a", "a b:c").
bool has_scheme(std::string_view input);

// Replaces every "%" followed by two hex digits with that byte; other bytes stay as they are.
std::string percent_decode(std::string_view);

// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21 for http, https, ws, wss, ftp; nullopt for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace shell
