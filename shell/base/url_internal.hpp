#pragma once
// Pieces of the URL parser that the address pattern compiler also needs: the percent-encode
// sets, host parsing and domain-to-ASCII. Not for use outside shell/base.

#include <array>
#include <cstdint>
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

// A percent-encode set: the bytes that are written as "%XX". Every byte above 0x7E is in
// every set, so multi-byte characters are always encoded.
class EncodeSet {
 public:
  static constexpr EncodeSet c0_controls() {
    EncodeSet set;
    for (unsigned c = 0; c < 256; ++c)
      if (c < 0x20 || c > 0x7E) set.add(static_cast<unsigned char>(c));
    return set;
  }
  constexpr EncodeSet with(std::string_view extra) const {
    EncodeSet set = *this;
    for (char c : extra) set.add(static_cast<unsigned char>(c));
    return set;
  }
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  constexpr void add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  std::array<std::uint64_t, 4> bits_{};
};

inline constexpr EncodeSet c0_control_set = EncodeSet::c0_controls();
inline constexpr EncodeSet fragment_set = c0_control_set.with(" \"<>`");
inline constexpr EncodeSet query_set = c0_control_set.with(" \"#<>");
inline constexpr EncodeSet special_query_set = query_set.with("'");
inline constexpr EncodeSet path_set = query_set.with("?^`{}");
inline constexpr EncodeSet userinfo_set = path_set.with("/:;=@[\\]^|");

inline void percent_encode_byte(std::string& out, char byte, const EncodeSet& set) {
  const auto c = static_cast<unsigned char>(byte);
  if (!set.contains(c)) {
    out += byte;
    return;
  }
  constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xF];
}
void percent_encode_into(std::string& out, std::string_view text, const EncodeSet& set);
std::string percent_encode(std::string_view text, const EncodeSet& set);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The host parser: "[v6]", an opaque host (when `opaque`), or a domain (IDNA, lower case) that
// may turn out to be an IPv4 address. Gives the serialised host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace shell::detail
