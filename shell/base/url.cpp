/*
 * Parses and serialises URLs following the URL Standard's state machine. parse_url first strips
 * and sanitises the input, then Parser walks it byte by byte through the states, building a Record
 * whose path is a list of segments. A base URL, when given, is turned into a Record so that
 * relative input can copy its parts. Host text goes through parse_host, which picks IPv6, opaque,
 * IPv4 or domain handling, the last through ICU's UTS #46 mapping. The finished Record becomes a
 * Url with a joined path, and serialise and origin read only that Url.
 */
#include "shell/base/url.hpp"

#include "shell/base/try.hpp"
#include "shell/base/url_internal.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <vector>

namespace shell {
namespace detail {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The result is meaningful only for a byte that is_ascii_hex accepts, and every caller checks that
// first.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Bytes outside A–Z, including UTF-8 bytes, pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// '%' is not in this set because opaque hosts may carry percent-encodings, while domains refuse it
// through the next set.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// There is always at least one part: "" gives {""}, "a..b" gives a, "", b, and a trailing
// separator gives a final empty part. The views point into s.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

void percent_encode_into(std::string& out, std::string_view text, const EncodeSet& set) {
  for (char c : text) percent_encode_byte(out, c, set);
}

std::string percent_encode(std::string_view text, const EncodeSet& set) {
  std::string out;
  // This is only a lower bound, since each encoded byte takes three.
  out.reserve(text.size());
  percent_encode_into(out, text, set);
  return out;
}

std::string sanitize_utf8(std::string_view in) {
  // Decoding with replacement: each maximal invalid subpart becomes U+FFFD, as a browser's
  // decoder does, so that every later step sees Unicode scalar values only.
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // C0, C1, F5–FF and stray continuation bytes leave need at 0, so each of them becomes one
    // U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // Only the first continuation byte has a narrowed range. That rules out overlong forms (E0,
      // F0), surrogates (ED) and values past U+10FFFF (F4), and the loop widens the range again
      // after that byte.
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    std::size_t j = i + 1, seen = 0;
    if (need > 0) {
      while (seen < need && j < n && byte(j) >= lower && byte(j) <= upper) {
        lower = 0x80;
        upper = 0xBF;
        ++j;
        ++seen;
      }
    }
    // A cut-off sequence becomes a single U+FFFD: "\xE2\x82A" gives U+FFFD then "A".
    if (need > 0 && seen == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // j stops at the first byte that did not fit, so that byte is read again as a possible start.
    i = j;
  }
  return out;
}

// --- Hosts ----------------------------------------------------------------------------------

namespace {

// The IPv4 number parser: decimal, "0x" hex or "0" octal; nullopt on failure. Values that do
// not fit are clamped above 2^32, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" reads as 31 and "010" as 8, while a lone "0" is decimal 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" reads as 0.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The clamp keeps long digit runs from wrapping around while they stay out of range.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) { return split(s, '.'); }

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4". An empty text gives false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  // Hex and octal also count. "foo.0x" ends in the number 0, so its host goes to parse_ipv4 and
  // fails there instead of passing as a domain.
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address part");
    numbers.push_back(*n);
  }
  // Every part but the last is one byte, and the last fills the remaining bytes, so it must stay
  // below 256^(5 − parts). "0x7f.1" gives 127 and 1, which makes 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("IPv4 address part out of range");
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  // Part i is shifted into byte i counted from the top.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  // The address is written as four decimal bytes, most significant first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // compress is the piece index at which "::" stood. The pieces written after it are moved to the
  // end once parsing is done.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  const auto eof = [&] { return p >= s.size(); };

  // A leading ':' is allowed only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return fail();
    // A ':' at the start of a piece is the second colon of "::", the first having been consumed
    // after the previous piece.
    if (at(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read, so a fifth digit is then neither '.', ':' nor the end, and
    // it fails.
    while (length < 4 && !eof() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after the digits marks an embedded IPv4 address. The digits are read again as decimal,
    // and the address must fit in the last two pieces (piece at most 6).
    if (at(p) == '.' && !eof()) {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail();
        }
        if (eof() || !is_ascii_digit(at(p))) return fail();
        while (!eof() && is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          // A digit after a leading 0 fails, so "01" is refused, and each number must stay at most
          // 255.
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return fail();
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        // Two dotted numbers fill one 16-bit piece.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (at(p) == ':' && !eof()) {
      ++p;
      // A ':' that ends the text fails, so "1:" is refused.
      if (eof()) return fail();
    } else if (!eof()) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end and leaves zeros in their place. For "::1",
    // compress is 1 and piece is 2, so the 1 is swapped from index 1 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // Serialise: lower-case hex, the first longest run of two or more zero pieces as "::".
  std::optional<std::size_t> zero_run;
  // best starts at 1, so only runs of two or more zeros are compressed. The strict > keeps the
  // first of equal runs, so 1,0,0,2,0,0,0,3 gives "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zero_run = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (zero_run == i) {
      // The previous piece already wrote its ':', so one more makes "::", and at index 0 both
      // colons are written here. ignore0 then skips the rest of the run.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Base 16 gives lower-case digits with no leading zeros.
    auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::string host_too_long() { return "host longer than " + std::to_string(max_host_length) + " bytes"; }

const UIDNA* uts46() {
  // Options of the URL Standard's domain to ASCII: CheckBidi, CheckJoiners, nontransitional;
  // no STD3 rules. The object is immutable once made, so threads may share it.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // A function-local static is made only once, even when threads call this together. A failed
    // open stays null for every later call, and the caller reports it.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // The length check comes before any decoding or ICU call.
  if (domain.size() > max_host_length) return std::unexpected(host_too_long());
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII labels starting with "xn--", in any case, still go through ICU, so their Punycode is
  // checked rather than only lower-cased.
  if (ascii) {
    for (std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
          label[2] == '-' && label[3] == '-') {
        ascii = false;
        break;
      }
    }
  }
  std::string result;
  if (ascii) {
    result.reserve(domain.size());
    // Plain ASCII domains are only lower-cased, so "EXAMPLE.com" gives "example.com".
    for (char c : domain) result += ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::unexpected("international domain names are not available");
    // This is a first guess at the output size. On overflow ICU reports the length it needs, and
    // the next attempt uses that length.
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length = uidna_nameToASCII_UTF8(
          idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
          static_cast<int32_t>(result.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(status)) return std::unexpected("invalid international domain name");
      // CheckHyphens and VerifyDnsLength are off in the URL Standard.
      constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4;
      // Any error bit besides the ignored ones refuses the name.
      if ((info.errors & ~ignored) != 0) return std::unexpected("invalid international domain name");
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) return std::unexpected("empty host");
  // This check runs on the output of both paths, so a forbidden byte in a plain ASCII domain is
  // refused here.
  for (char c : result)
    if (is_forbidden_domain_code_point(c))
      return std::unexpected("forbidden character in host");
  return result;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  // Bracketed text is IPv6, non-special schemes get opaque hosts, and everything else is a domain
  // that may turn out to be IPv4.
  if (input.size() > max_host_length) return std::unexpected(host_too_long());
  if (!input.empty() && input.front() == '[') {
    // A lone "[", or one without "]" at the end, fails.
    if (input.size() < 2 || input.back() != ']') return std::unexpected("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts keep their bytes apart from the encoding done with the C0 control set.
  if (opaque) {
    for (char c : input)
      if (is_forbidden_host_code_point(c)) return std::unexpected("forbidden character in host");
    return percent_encode(input, c0_control_set);
  }
  if (input.empty()) return std::unexpected("empty host");
  // Decoding comes before IDNA, so "ex%41mple.com" is handled as "exAmple.com" and ends as
  // "example.com".
  const std::string domain = sanitize_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace detail

// --- The URL parser -----------------------------------------------------------------------------

namespace {

using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Bytes are read as unsigned char (0–255), so -1 never collides with one.
constexpr int eof = -1;

// What a scheme holds after its first letter.
bool is_scheme_code_point(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Both "C:" and "C|" count here, while path segments hold only the normalized "C:" form.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  // "C:x" does not start with a drive letter, while "C:", "C:/" and "C:#" do.
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return detail::ascii_lower(x) == detail::ascii_lower(y); });
}
// Percent-encoded dots count in any case, so "%2E" is a single-dot segment and ".%2e" a double-dot
// one.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The parser's working form: the path as a list of segments.
struct Record {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::string opaque;
  bool opaque_path = false;
  std::optional<std::string> query, fragment;

  // set_scheme keeps this cached flag up to date, and scheme is assigned only through set_scheme
  // in this parser.
  bool is_special = false;

  bool special() const { return is_special; }
  void set_scheme(std::string s) {
    scheme = std::move(s);
    is_special = is_special_scheme(scheme);
  }

  void copy_authority(const Record& from) {
    username = from.username;
    password = from.password;
    host = from.host;
    port = from.port;
  }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// "/a/b" gives {a, b}, and "/" gives one empty segment.
std::vector<std::string> split_path(std::string_view serialised) {
  // A serialised list path is empty or starts with "/".
  if (serialised.empty()) return {};
  const auto parts = detail::split(serialised.substr(1), '/');
  return {parts.begin(), parts.end()};
}

Record record_of(const Url& url) {
  Record r;
  r.set_scheme(url.scheme);
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  r.opaque_path = url.opaque_path;
  if (url.opaque_path) r.opaque = url.path;
  else r.path = split_path(url.path);
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

// Each segment is preceded by '/', so an empty list gives an empty path and {""} gives "/".
Url url_of(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    url.path = std::move(r.opaque);
  } else {
    for (const std::string& segment : r.path) {
      url.path += '/';
      url.path += segment;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
};

class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)) {
    // The base is converted once, so the relative states can copy its list path directly.
    if (base != nullptr) base_ = record_of(*base);
  }

  std::expected<Url, std::string> run() {
    std::string buffer;
    // These flags live across iterations of the authority and host states. They track whether an
    // '@' was met, whether a ':' already split user from password, and whether the host text is
    // inside [...].
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    State state = State::scheme_start;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input_.size());
    Record& url = url_;
    const Record* base = base_ ? &*base_ : nullptr;

    // p_ is signed so that a step can move back to -1 before the start. The ++ then processes the
    // same byte again in the new state.
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : eof;
      // This is read on every iteration, since the scheme, and with it whether the URL is special,
      // can change during the run.
      const bool special = url.special();
      switch (state) {
        case State::scheme_start:
          if (c != eof && is_ascii_alpha(static_cast<char>(c))) {
            buffer += detail::ascii_lower(static_cast<char>(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p_;
          }
          break;

        case State::scheme:
          if (c != eof && is_scheme_code_point(static_cast<char>(c))) {
            buffer += detail::ascii_lower(static_cast<char>(c));
          } else if (c == ':') {
            url.set_scheme(std::move(buffer));
            buffer.clear();
            if (url.scheme == "file") {
              state = State::file;
            } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
              state = State::special_relative_or_authority;
            } else if (url.special()) {
              state = State::special_authority_slashes;
            } else if (remaining_starts_with('/')) {
              state = State::path_or_authority;
              ++p_;
            } else {
              // A non-special scheme not followed by "/" gets an opaque path, as in "mailto:x".
              url.opaque_path = true;
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // The bytes were not a scheme after all, so the run starts again at byte 0 in
            // no_scheme.
            p_ = -1;
          }
          break;

        case State::no_scheme:
          // Without a base, only absolute input parses. Against an opaque-path base, only "#..."
          // parses, and it keeps the base's path and query.
          if (base == nullptr || (base->opaque_path && c != '#')) {
            return std::unexpected(base == nullptr ? "no scheme, and no base URL to resolve against"
                                                   : "cannot resolve against a URL with an opaque path");
          } else if (base->opaque_path && c == '#') {
            url.set_scheme(base->scheme);
            url.opaque_path = true;
            url.opaque = base->opaque;
            url.query = base->query;
            url.fragment = "";
            state = State::fragment;
          } else if (base->scheme != "file") {
            state = State::relative;
            --p_;
          } else {
            state = State::file;
            --p_;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::relative;
            --p_;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::relative:
          url.set_scheme(base->scheme);
          if (c == '/' || (url.special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            url.copy_authority(*base);
            url.path = base->path;
            url.query = base->query;
            if (c == '?' || c == '#') {
              state = start_query_or_fragment(c);
            } else if (c != eof) {
              url.query.reset();
              url.shorten_path();
              state = State::path;
              --p_;
            }
          }
          break;

        case State::relative_slash:
          // After one slash, a second one starts an authority, and in special schemes '\' counts
          // as a slash.
          if (special && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            // "/x" keeps only the base's authority. The path starts empty and x is read again in
            // the path state.
            url.copy_authority(*base);
            state = State::path;
            --p_;
          }
          break;

        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          // Skips "//" when present. Otherwise it steps back, so "http:h" still reaches the
          // authority with the h read again.
          if (c == '/' && remaining_starts_with('/')) ++p_;
          else --p_;
          break;

        case State::special_authority_ignore_slashes:
          // Any run of '/' and '\' is skipped.
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p_;
          }
          break;

        case State::authority:
          if (c == '@') {
            // A later '@' shows that the earlier one belonged to the userinfo, so "%40" goes
            // before the bytes that followed it.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // Only the first ':' across all the '@' chunks splits username from password, and
              // later colons go into the password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              std::string& target = password_token_seen ? url.password : url.username;
              detail::percent_encode_byte(target, b, detail::userinfo_set);
            }
            buffer.clear();
          } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return std::unexpected("credentials without a host");
            // Steps back over the buffer and the ending byte, so the host state reads again the
            // text after the last '@'. For "ex.com/", p_ moves 7 back and the ++ lands on the 'e'.
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::host:
          // Colons inside brackets belong to an IPv6 address.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::unexpected("missing host");
            // Non-special schemes get opaque hosts.
            auto host = SHELL_TRY(detail::parse_host(buffer, !special));
            url.host = std::move(host);
            buffer.clear();
            state = State::port;
          } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p_;
            // Non-special schemes accept an empty host, and special ones do not.
            if (special && buffer.empty()) return std::unexpected("missing host");
            auto host = SHELL_TRY(detail::parse_host(buffer, !special));
            url.host = std::move(host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::port:
          if (c != eof && is_ascii_digit(static_cast<char>(c))) {
            buffer += static_cast<char>(c);
          } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // The range is checked after each digit, so a long digit run cannot overflow.
                if (port > 65535) return std::unexpected("port out of range");
              }
              const auto default_port_of_scheme = default_port(url.scheme);
              if (default_port_of_scheme && *default_port_of_scheme == port) url.port.reset();
              else url.port = static_cast<std::uint16_t>(port);
              buffer.clear();
            }
            state = State::path_start;
            --p_;
          } else {
            return std::unexpected("invalid port");
          }
          break;

        case State::file:
          url.set_scheme("file");
          // File URLs always have a host, which is empty when none is given.
          url.host = "";
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            url.path = base->path;
            url.query = base->query;
            if (c == '?' || c == '#') {
              state = start_query_or_fragment(c);
            } else if (c != eof) {
              url.query.reset();
              if (!starts_with_windows_drive_letter(rest())) url.shorten_path();
              else url.path.clear();
              state = State::path;
              --p_;
            }
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base != nullptr && base->scheme == "file") {
              url.host = base->host;
              if (!starts_with_windows_drive_letter(rest()) && !base->path.empty() &&
                  is_normalized_windows_drive_letter(base->path[0]))
                url.path.push_back(base->path[0]);
            }
            state = State::path;
            --p_;
          }
          break;

        case State::file_host:
          if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (is_windows_drive_letter(buffer)) {
              // The drive letter stays in the buffer and becomes the first path segment.
              state = State::path;
            } else if (buffer.empty()) {
              url.host = "";
              state = State::path_start;
            } else {
              auto host = SHELL_TRY(detail::parse_host(buffer, false));
              // The host "localhost" becomes the empty host.
              url.host = host == "localhost" ? std::string() : std::move(host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::path_start:
          if (special) {
            state = State::path;
            // Special schemes consume one leading slash or backslash. Any other byte is read again
            // as the start of the path.
            if (c != '/' && c != '\\') --p_;
          } else if (c == '?' || c == '#') {
            state = start_query_or_fragment(c);
          } else if (c != eof) {
            state = State::path;
            if (c != '/') --p_;
          }
          break;

        case State::path:
          if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            // ".." pops a segment and "." is dropped. A dot segment that ends the path leaves an
            // empty segment, so the path ends in "/": "/a/b/.." gives "/a/".
            if (is_double_dot(buffer)) {
              url.shorten_path();
              if (!slash) url.path.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // "C|" as the first segment of a file path becomes "C:".
              if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                buffer[1] = ':';
              url.path.push_back(std::move(buffer));
            }
            buffer.clear();
            if (c == '?' || c == '#') {
              state = start_query_or_fragment(c);
            }
          } else {
            detail::percent_encode_byte(buffer, static_cast<char>(c), detail::path_set);
          }
          break;

        case State::opaque_path:
          if (c == '?' || c == '#') {
            state = start_query_or_fragment(c);
          } else if (c == ' ') {
            // A space just before the query or fragment is encoded so that it survives.
            const std::string_view after = rest().substr(1);
            if (after.starts_with('?') || after.starts_with('#')) url.opaque += "%20";
            else url.opaque += ' ';
          } else if (c != eof) {
            detail::percent_encode_byte(url.opaque, static_cast<char>(c), detail::c0_control_set);
          }
          break;

        case State::query:
          // The query is collected raw and encoded in one go when it ends, with a different set
          // for special schemes.
          if (c == '#' || c == eof) {
            detail::percent_encode_into(*url.query, buffer,
                                        special ? detail::special_query_set : detail::query_set);
            buffer.clear();
            if (c == '#') {
              url.fragment = "";
              state = State::fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::fragment:
          if (c != eof) {
            // Fragment bytes are encoded one at a time, and the fragment runs to the end of the
            // input.
            detail::percent_encode_byte(*url.fragment, static_cast<char>(c), detail::fragment_set);
          }
          break;
      }
      // Stop once a run leaves the pointer on the end; a step that moved back runs again.
      if (p_ >= n) break;
    }
    return url_of(std::move(url_));
  }

 private:
  // "?" starts an empty query, "#" an empty fragment.
  State start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query = "";
      return State::query;
    }
    url_.fragment = "";
    return State::fragment;
  }

  // The input from the current code point on.
  std::string_view rest() const {
    // p_ is -1 right after a step back from byte 0, so it is clamped to 0.
    const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(p_, 0));
    return std::string_view(input_).substr(std::min(from, input_.size()));
  }
  bool remaining_starts_with(char c) const {
    // Looks at the byte after the current one, not at the current one.
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() && input_[next] == c;
  }

  std::string input_;
  std::optional<Record> base_;
  Record url_;
  std::ptrdiff_t p_ = 0;
};

std::string serialise(const Url& url, bool with_credentials) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    // Credentials are written only when asked for and present. An empty username with a password
    // gives ":pw@".
    if (with_credentials && (!url.username.empty() || !url.password.empty())) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += url.password;
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  } else if (!url.opaque_path && url.path.starts_with("//")) {
    // Keeps a path whose first segment is empty from reading as a host when parsed again.
    out += "/.";
  }
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // The parser uses this table to drop a port equal to the default.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const { return serialise(*this, true); }

std::string Url::href_without_credentials() const { return serialise(*this, false); }

std::string Url::origin() const {
  if (scheme == "blob") {
    // The origin of a blob: URL is that of the URL in its path, when that is http(s).
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // file and all other schemes have the opaque origin "null".
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
    return "null";
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ':' + std::to_string(*port);
  return out;
}

namespace {

// The input as the parser reads it: leading and trailing C0 controls and spaces go; tabs and
// newlines go wherever they are.
std::string cleaned_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  bool ascii = true;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  // Sanitizing runs only when a byte of 0x80 or more was seen, since ASCII text is already valid
  // UTF-8.
  if (!ascii) cleaned = detail::sanitize_utf8(cleaned);
  return cleaned;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  // base may be null, and the input must then be absolute.
  return Parser(cleaned_input(input), base).run();
}

bool has_scheme(std::string_view input) {
  // The scheme start and scheme states: a letter, then letters, digits, "+", "-" or ".", up to ":".
  const std::string cleaned = cleaned_input(input);
  // Only the scheme syntax is checked, so "C:\x" counts as having the scheme "c".
  if (cleaned.empty() || !is_ascii_alpha(cleaned[0])) return false;
  const auto end = std::find_if_not(cleaned.begin() + 1, cleaned.end(), is_scheme_code_point);
  return end != cleaned.end() && *end == ':';
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow, and otherwise it is kept: "%41%zz" gives
    // "A%zz". The decoded bytes need not be valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && detail::is_ascii_hex(text[i + 1]) &&
        detail::is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(detail::hex_value(text[i + 1]) * 16 + detail::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace shell
