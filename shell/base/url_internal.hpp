#pragma once
// Pieces of the URL parser that the address pattern compiler also needs: the percent-encode
// sets, host parsing and domain-to-ASCII. Not for use outside shell/base.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::detail {

// `s` cut at every `separator`: "a..b" gives "a", "", "b"; "" gives one empty part.
std::vector<std::string_view> split(std::string_view s, char separator);

// Characters that no host may hold; a domain also refuses "%" and the other C0 controls.
bool is_forbidden_host_code_point(char c);
bool is_forbidden_domain_code_point(char c);

using EncodeSet = bool (*)(unsigned char);
bool in_c0_control_set(unsigned char c);
bool in_fragment_set(unsigned char c);
bool in_query_set(unsigned char c);
bool in_special_query_set(unsigned char c);
bool in_path_set(unsigned char c);
bool in_userinfo_set(unsigned char c);

// Percent-encodes every byte of `text` that is in the set (bytes of multi-byte characters are
// always in every set).
void percent_encode_into(std::string& out, std::string_view text, EncodeSet in_set);
std::string percent_encode(std::string_view text, EncodeSet in_set);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The host parser: "[v6]", an opaque host (when `opaque`), or a domain (IDNA, lower case) that
// may turn out to be an IPv4 address. Gives the serialised host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace shell::detail
