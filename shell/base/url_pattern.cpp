/*
 * Compiles an address-pattern text into one glob matcher per URL component and matches parsed URLs
 * against those matchers. The text is checked as UTF-8 and tokenized. The constructor parser's
 * state machine then finds each component's token range, filling in empty ranges for components
 * that the text skips. Each range is split into parts, canonicalised as a parsed URL would write
 * that component, compiled, and written back as canonical pattern text. Whether the scheme is
 * special is decided while the scheme is parsed, and it steers host, path and search
 * canonicalisation and dot-segment resolution.
 */
#include "shell/base/url_pattern.hpp"

#include "shell/base/diagnostic.hpp"
#include "shell/base/try.hpp"
#include "shell/base/url_internal.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

namespace shell {
namespace {

using Component = UrlPattern::Component;
// The array slot of a component, in enum order: scheme is 0 and fragment is 7.
constexpr std::size_t index_of(Component c) { return static_cast<std::size_t>(c); }

// A failure at a byte offset of the pattern text.
struct Failure {
  // Byte offset into the whole pattern text, which is passed on unchanged into PatternError.
  std::size_t at;
  std::string message;
};

// --- Tokens -----------------------------------------------------------------------------------

enum class TokenType : std::uint8_t { name, character, escaped, other_modifier, asterisk, end, invalid };

// The value is a slice of the input. For an escaped token it is the character after the "\", for a
// name token it is the name without ":", and for an invalid token it is the "\" or ":" itself. The
// end token has size 0.
struct Token {
  TokenType type;
  std::uint32_t index;       // byte offset where the token starts
  std::uint32_t value_from;  // its value: the character, or the group's name
  std::uint32_t value_size;
};

// The code point starting at byte `i` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, which relies on the text having been checked as
  // valid UTF-8. For example, "é" is C3 A9: len is 2 and c starts as 0x03, then (0x03 << 6) | 0x29
  // gives 0xE9.
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// ASCII letters, "$" and "_" are allowed anywhere, and digits only after the first code point.
// Non-ASCII code points use the ICU ID_Start and ID_Continue properties, plus ZWNJ and ZWJ in
// later positions.
bool is_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (c < 0x80) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && c >= '0' && c <= '9');
  }
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

// Splits the pattern text (valid UTF-8) into tokens, leniently as the constructor-string
// parser does: a lone "\" at the end, or a ":" without a name, becomes an invalid-char token,
// which the component that holds it refuses. Groups and regular expressions are refused here.
std::expected<std::vector<Token>, Failure> tokenize(std::string_view in) {
  std::vector<Token> tokens;
  // Each token takes at least one byte, plus one end token, so the vector never reallocates.
  tokens.reserve(in.size() + 1);
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto add = [&](TokenType type, std::size_t index, std::size_t value_from, std::size_t value_size) {
    tokens.push_back({type, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(value_from),
                      static_cast<std::uint32_t>(value_size)});
  };
  while (i < n) {
    switch (in[i]) {
      case '*':
        add(TokenType::asterisk, i, i, 1);
        ++i;
        continue;
      case '+':
      case '?':
        add(TokenType::other_modifier, i, i, 1);
        ++i;
        continue;
      case '\\':
        // A trailing "\" becomes an invalid token rather than an error here, so the message names
        // the component that holds it.
        if (i + 1 == n) {
          add(TokenType::invalid, i, i, 1);
          ++i;
        } else {
          // The escape takes the whole next code point, and its value leaves out the "\", so fixed
          // text holds the bare character.
          const std::size_t len = decode_at(in, i + 1).second;
          add(TokenType::escaped, i, i + 1, len);
          i += 1 + len;
        }
        continue;
      case '{':
      case '}':
        // Any "{" or "}" fails the whole pattern at its offset, whichever component it lies in.
        return std::unexpected(Failure{i, "groups in '{ }' are not supported in address patterns"});
      case '(':
        return std::unexpected(
            Failure{i, "regular-expression groups are not supported in address patterns"});
      case ':': {
        std::size_t j = i + 1;
        while (j < n) {
          const auto [c, len] = decode_at(in, j);
          if (!is_name_code_point(c, j == i + 1)) break;
          j += len;
        }
        if (j == i + 1) {
          add(TokenType::invalid, i, i, 1);
          ++i;
        } else {
          add(TokenType::name, i, i + 1, j - i - 1);
          i = j;
        }
        continue;
      }
      default: {
        const std::size_t len = decode_at(in, i).second;
        add(TokenType::character, i, i, len);
        i += len;
        continue;
      }
    }
  }
  // The end token always closes the list. safe_index clamps to it, and its offset ends the text
  // span of the last component.
  add(TokenType::end, n, n, 0);
  return tokens;
}

// --- One component ----------------------------------------------------------------------------

struct Part {
  // A fixed part is literal text, a star is a "*" wildcard, and a segment is a ":name" group.
  enum Kind : std::uint8_t { fixed, star, segment } kind;
  std::string text;  // the canonical fixed text, or the group's name
  std::size_t at;    // byte offset of the part in the pattern text
};

struct ComponentPattern {
  std::vector<Part> parts;
  // An empty part list also counts as literal, with empty text; this is how an empty or default
  // port ends up.
  bool literal() const { return parts.empty() || (parts.size() == 1 && parts[0].kind == Part::fixed); }
  std::string literal_text() const { return parts.empty() ? std::string() : parts[0].text; }
  bool anything() const { return parts.size() == 1 && parts[0].kind == Part::star; }
};

// Splits the tokens [first, last) of one component into fixed text, "*" and ":name" parts;
// fixed text is not canonicalised yet. Modifiers are refused.
std::expected<ComponentPattern, Failure> parse_component(std::string_view in, std::span<const Token> tokens) {
  ComponentPattern pattern;
  auto value = [&](const Token& t) { return in.substr(t.value_from, t.value_size); };
  // Returns the last part only when it is fixed, so consecutive characters and escapes merge into
  // one fixed part: "a\*b" gives the single text "a*b".
  auto pending = [&]() -> Part* {
    return !pattern.parts.empty() && pattern.parts.back().kind == Part::fixed ? &pattern.parts.back()
                                                                              : nullptr;
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    switch (t.type) {
      case TokenType::character:
      case TokenType::escaped:
        if (Part* p = pending()) p->text += value(t);
        else pattern.parts.push_back({Part::fixed, std::string(value(t)), t.index});
        break;
      case TokenType::name:
      case TokenType::asterisk: {
        if (t.type == TokenType::name) {
          // Duplicate names are checked only within this component, since each call sees only one
          // component's tokens.
          for (const Part& p : pattern.parts)
            if (p.kind == Part::segment && p.text == value(t))
              return std::unexpected(
                  Failure{t.index, "the group name ':" + std::string(value(t)) + "' is used twice"});
          pattern.parts.push_back({Part::segment, std::string(value(t)), t.index});
        } else {
          pattern.parts.push_back({Part::star, {}, t.index});
        }
        // A "?", "+" or second "*" directly after a wildcard or group is refused, as in "*?",
        // ":id+" or "**".
        if (k + 1 < tokens.size()) {
          const Token& next = tokens[k + 1];
          if (next.type == TokenType::other_modifier || next.type == TokenType::asterisk)
            return std::unexpected(Failure{next.index,
                                           "modifiers ('?', '+', '*' after a wildcard or group) are "
                                           "not supported in address patterns"});
        }
        break;
      }
      // A "?" or "+" that does not follow a wildcard or group is still a modifier token, so it is
      // refused here too.
      case TokenType::other_modifier: {
        const std::string c(value(t));
        return std::unexpected(Failure{t.index, "'" + c + "' is a modifier, which address patterns "
                                                "do not support (write '\\" + c + "' for the character)"});
      }
      case TokenType::invalid:
        // An invalid token's value is either the "\" left at the end or a ":" that starts no name.
        if (value(t) == "\\") return std::unexpected(Failure{t.index, "'\\' at the end escapes nothing"});
        return std::unexpected(
            Failure{t.index, "':' must start a group name here (write '\\:' for the character)"});
      case TokenType::end:
        break;
    }
  }
  return pattern;
}

// Texts that reach the automaton as they will appear in a parsed URL.
std::expected<void, Failure> canonicalise(Component component, ComponentPattern& pattern, bool special) {
  for (Part& part : pattern.parts) {
    if (part.kind != Part::fixed) continue;
    std::string& s = part.text;
    switch (component) {
      case Component::scheme:
        for (std::size_t i = 0; i < s.size(); ++i) {
          const char c = s[i];
          const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          const bool digit = c >= '0' && c <= '9';
          // A digit, "+", "-" or "." may not start the scheme. This applies only to the first byte
          // of the first part, so in "*2" the "2" is allowed.
          const bool first = &part == &pattern.parts.front() && i == 0;
          if (!(alpha || (!first && (digit || c == '+' || c == '-' || c == '.'))))
            return std::unexpected(Failure{part.at, "invalid scheme"});
          if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
        }
        break;
      case Component::username:
      case Component::password:
        s = detail::percent_encode(s, detail::userinfo_set);
        break;
      case Component::host: {
        // A host with no wildcards or groups goes through the full host parser: IPv6, IPv4 or IDNA
        // for special schemes, and opaque otherwise. Pieces of a host with wildcards or groups are
        // checked and converted one by one instead.
        if (pattern.literal()) {
          auto host = detail::parse_host(s, !special);
          if (!host) return std::unexpected(Failure{part.at, "invalid host: " + host.error()});
          s = std::move(*host);
          break;
        }
        for (char c : s)
          if (special ? detail::is_forbidden_domain_code_point(c) : detail::is_forbidden_host_code_point(c))
            return std::unexpected(Failure{part.at, "invalid character in the host"});
        if (!special) {
          s = detail::percent_encode(s, detail::c0_control_set);
        } else {
          // ASCII pieces are only lower-cased. Non-ASCII pieces are converted by domain_to_ascii,
          // one piece at a time.
          const bool ascii = std::all_of(s.begin(), s.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
          if (ascii) {
            for (char& c : s)
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          } else {
            auto ascii_text = detail::domain_to_ascii(s);
            if (!ascii_text) return std::unexpected(Failure{part.at, "invalid host: " + ascii_text.error()});
            s = std::move(*ascii_text);
          }
        }
        break;
      }
      case Component::port: {
        if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return std::unexpected(Failure{part.at, "a port is digits only"});
        // Only a literal port is normalised; the range check runs after each digit, so a long
        // digit string cannot overflow. Leading zeros drop out: "0080" becomes "80". Pieces of a
        // port with wildcards keep their digits as written.
        if (pattern.literal()) {
          std::uint32_t value = 0;
          for (char c : s) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::unexpected(Failure{part.at, "port out of range"});
          }
          s = std::to_string(value);
        }
        break;
      }
      case Component::path: {
        std::string encoded;
        for (char c : s) {
          // For special schemes a "\" is written as "/", as the URL parser reads it, before
          // encoding with the path set.
          const char b = special && c == '\\' ? '/' : c;
          detail::percent_encode_byte(encoded, b, detail::path_set);
        }
        s = std::move(encoded);
        break;
      }
      case Component::search:
        // Special schemes also encode "'" in the search.
        s = detail::percent_encode(s, special ? detail::special_query_set : detail::query_set);
        break;
      case Component::fragment:
        s = detail::percent_encode(s, detail::fragment_set);
        break;
    }
  }
  return {};
}

// A literal hierarchical path with its "." and ".." segments resolved, as the URL parser would.
std::string resolve_dot_segments(std::string_view path) {
  auto lower = [](std::string_view seg) {
    std::string out(seg);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::vector<std::string> out;
  const auto segments = detail::split(path.substr(1), '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string l = lower(segments[i]);
    const bool last = i + 1 == segments.size();
    if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (l == "." || l == "%2e") {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(segments[i]);
    }
  }
  std::string joined;
  for (const std::string& s : out) joined += '/' + s;
  return joined;
}

// Clears the matcher first, so a matcher that already holds a pattern can be reused. The delimiter
// is handed to every group segment: the caller passes '.' for the host, '/' for the path and -1
// elsewhere.
void compile(const ComponentPattern& pattern, int delimiter, detail::GlobMatcher& matcher) {
  matcher.clear();
  for (const Part& part : pattern.parts) {
    switch (part.kind) {
      case Part::fixed:
        matcher.append_literal(part.text);
        break;
      case Part::star:
        matcher.append_star();
        break;
      case Part::segment:
        matcher.append_segment(delimiter);
        break;
    }
  }
  matcher.finish();
}

// The component pattern written back as pattern text: syntax characters escaped.
std::string to_pattern_text(const ComponentPattern& pattern) {
  std::string out;
  bool after_name = false;
  for (const Part& part : pattern.parts) {
    switch (part.kind) {
      case Part::fixed:
        for (std::size_t i = 0; i < part.text.size(); ++i) {
          const char c = part.text[i];
          const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '_' || c == '$';
          if (std::string_view("*:{}()?+\\").find(c) != std::string_view::npos ||
              (i == 0 && after_name && name_char))
            out += '\\';
          out += c;
        }
        break;
      case Part::star:
        out += '*';
        break;
      case Part::segment:
        out += ':' + part.text;
        break;
    }
    after_name = part.kind == Part::segment;
  }
  return out;
}

// --- The constructor string ---------------------------------------------------------------------

enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

// The init, authority and done states hold no component.
std::optional<Component> component_of(State s) {
  switch (s) {
    case State::protocol: return Component::scheme;
    case State::username: return Component::username;
    case State::password: return Component::password;
    case State::hostname: return Component::host;
    case State::port: return Component::port;
    case State::pathname: return Component::path;
    case State::search: return Component::search;
    case State::hash: return Component::fragment;
    default: return std::nullopt;
  }
}

// A scheme pattern is special when it matches any of these names, so "http*" counts as special.
constexpr std::string_view special_schemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

// Where one component lies in the token list: tokens [first, last). A component that the
// parser filled in itself ("" for a host or search before a later component, "/" for a special
// scheme's path) has no tokens.
struct ComponentRange {
  // Token indices of the component. {0, 0} is the empty component that the parser fills in.
  std::size_t first = 0, last = 0;
  bool slash = false;  // the filled-in path "/"
};

using ComponentRanges = std::array<std::optional<ComponentRange>, UrlPattern::component_count>;

// The constructor-string parser of the URL Pattern Standard: finds where each component of the
// text begins and ends.
class ConstructorParser {
 public:
  ConstructorParser(std::string_view input, std::span<const Token> tokens)
      : input_(input), tokens_(tokens) {}

  // Each round examines token index_ and then advances by increment_. change_state and rewind set
  // increment_ to 0, so the skip they apply, or the token they rewind to, is not stepped over
  // again.
  std::expected<ComponentRanges, Failure> run() {
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TokenType::end) {
        // No ":" was found, so the parser re-scans from the start as a relative pattern. The
        // caller then refuses it, because no scheme range is recorded.
        if (state_ == State::init) {
          // No scheme: the whole text is a relative pattern.
          rewind();
          if (is_hash_prefix()) change_state(State::hash, 1);
          else if (is_search_prefix()) change_state(State::search, 1);
          else change_state(State::pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == State::authority) {
          rewind_and_set(State::hostname);
          index_ += increment_;
          continue;
        }
        // Moving to done records the range of the component that was open at the end.
        change_state(State::done, 0);
        break;
      }
      switch (state_) {
        case State::init:
          // The first ":" makes everything before it the scheme; the rewind re-scans those tokens
          // in the protocol state.
          if (is_char(index_, ':')) rewind_and_set(State::protocol);
          break;
        case State::protocol:
          if (is_char(index_, ':')) {
            if (auto r = compute_protocol_special(); !r) return std::unexpected(r.error());
            State next = State::pathname;
            std::size_t skip = 1;
            // "://" skips three tokens into the authority. A special scheme without "//" still
            // goes to the authority, skipping only the ":". Any other scheme goes to the path, so
            // "mailto:x" has the path "x".
            if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
              next = State::authority;
              skip = 3;
            } else if (protocol_special_) {
              next = State::authority;
            }
            change_state(next, skip);
          }
          break;
        case State::authority:
          // An "@" means the authority starts with user info, so it re-scans from the authority's
          // start as the user name.
          if (is_char(index_, '@')) rewind_and_set(State::username);
          else if (is_char(index_, '/') || is_search_prefix() || is_hash_prefix())
            rewind_and_set(State::hostname);
          break;
        case State::username:
          if (is_char(index_, ':')) change_state(State::password, 1);
          else if (is_char(index_, '@')) change_state(State::hostname, 1);
          break;
        case State::password:
          if (is_char(index_, '@')) change_state(State::hostname, 1);
          break;
        case State::hostname:
          // Brackets are counted so that the ":" inside "[::1]" is not taken as the start of the
          // port.
          if (is_char(index_, '[')) ++ipv6_depth_;
          else if (is_char(index_, ']')) --ipv6_depth_;
          else if (is_char(index_, ':') && ipv6_depth_ == 0) change_state(State::port, 1);
          else if (is_char(index_, '/')) change_state(State::pathname, 0);
          else if (is_search_prefix()) change_state(State::search, 1);
          else if (is_hash_prefix()) change_state(State::hash, 1);
          break;
        case State::port:
          if (is_char(index_, '/')) change_state(State::pathname, 0);
          else if (is_search_prefix()) change_state(State::search, 1);
          else if (is_hash_prefix()) change_state(State::hash, 1);
          break;
        case State::pathname:
          if (is_search_prefix()) change_state(State::search, 1);
          else if (is_hash_prefix()) change_state(State::hash, 1);
          break;
        case State::search:
          if (is_hash_prefix()) change_state(State::hash, 1);
          break;
        case State::hash:
        case State::done:
          break;
      }
      index_ += increment_;
    }
    // A host given without a port means the default port.
    if (result_[index_of(Component::host)] && !result_[index_of(Component::port)])
      result_[index_of(Component::port)] = ComponentRange{};
    return result_;
  }

  bool protocol_special() const { return protocol_special_; }

 private:
  // Clamps to the end token, which tokenize always appends, so the list is never empty.
  std::size_t safe_index(std::size_t i) const { return std::min(i, tokens_.size() - 1); }

  bool is_char(std::size_t i, char c) const {
    const Token& t = tokens_[safe_index(i)];
    return t.value_size == 1 && input_[t.value_from] == c &&
           (t.type == TokenType::character || t.type == TokenType::escaped ||
            t.type == TokenType::invalid);
  }
  bool is_hash_prefix() const { return is_char(index_, '#'); }
  // tokenize always makes an unescaped "?" a modifier, so the first check catches only "\?".
  bool is_search_prefix() const {
    if (is_char(index_, '?')) return true;
    const Token& t = tokens_[index_];
    if (t.type != TokenType::other_modifier || input_[t.value_from] != '?') return false;
    if (index_ == 0) return true;
    // After a wildcard or group a "?" is a modifier, not the start of the search.
    const TokenType previous = tokens_[index_ - 1].type;
    return !(previous == TokenType::name || previous == TokenType::asterisk);
  }

  bool has(Component c) const { return result_[index_of(c)].has_value(); }
  // slash marks a path that is read as "/", used for special schemes.
  void fill_in(Component c, bool slash = false) { result_[index_of(c)] = ComponentRange{0, 0, slash}; }

  void change_state(State next, std::size_t skip) {
    if (auto c = component_of(state_))
      result_[index_of(*c)] = ComponentRange{safe_index(component_start_), index_, false};
    if (state_ != State::init && next != State::done) {
      const bool before_host = state_ == State::protocol || state_ == State::authority ||
                               state_ == State::username || state_ == State::password;
      if (before_host && (next == State::port || next == State::pathname || next == State::search ||
                          next == State::hash) && !has(Component::host))
        fill_in(Component::host);
      const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
      if (before_path && (next == State::search || next == State::hash) && !has(Component::path))
        fill_in(Component::path, protocol_special_);
      const bool before_search = before_path || state_ == State::pathname;
      if (before_search && next == State::hash && !has(Component::search)) fill_in(Component::search);
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  // Sends the scan back to the first token of the open component, without advancing past it on
  // this round.
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }

  // The scheme tokens seen so far are parsed, canonicalised and compiled on their own, then
  // matched against each special scheme name. This is also where an invalid scheme is first
  // reported.
  std::expected<void, Failure> compute_protocol_special() {
    auto pattern = SHELL_TRY(parse_component(input_, tokens_.subspan(component_start_, index_ - component_start_)));
    if (auto r = canonicalise(Component::scheme, pattern, false); !r) return r;
    detail::GlobMatcher matcher;
    compile(pattern, -1, matcher);
    protocol_special_ = std::any_of(std::begin(special_schemes), std::end(special_schemes),
                                    [&](std::string_view s) { return matcher.matches(s); });
    return {};
  }

  std::string_view input_;
  std::span<const Token> tokens_;
  ComponentRanges result_;
  // component_start_ is the first token of the open component, index_ is the current token, and
  // increment_ is how far the loop steps after it.
  std::size_t component_start_ = 0, index_ = 0, increment_ = 1;
  // How many "[" are open in the host, counting down at each "]".
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
  State state_ = State::init;
};

// Non-ASCII text is valid exactly when sanitising changes nothing. decode_at and tokenize rely on
// this check.
bool is_valid_utf8(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii || detail::sanitize_utf8(text) == text;
}

}  // namespace

std::expected<UrlPattern, PatternError> parse_remote_address_pattern(std::string_view text) {
  auto fail = [&](Failure f) {
    return std::unexpected(PatternError{"remote address pattern", std::string(text), f.at, std::move(f.message)});
  };
  // Every failure is reported against the whole text, with the offset the failing step gave.
  if (!is_valid_utf8(text)) return fail(Failure{0, "the pattern is not valid UTF-8"});
  auto tokens = tokenize(text);
  if (!tokens) return fail(tokens.error());
  ConstructorParser parser(text, *tokens);
  auto ranges = parser.run();
  if (!ranges) return fail(ranges.error());
  if (!(*ranges)[index_of(Component::scheme)])
    return fail(Failure{0, "the pattern has no scheme (such as \"https://\")"});
  const bool special = parser.protocol_special();

  UrlPattern pattern;
  pattern.text_ = text;
  std::array<ComponentPattern, UrlPattern::component_count> parsed;
  for (std::size_t i = 0; i < UrlPattern::component_count; ++i) {
    const auto component = static_cast<Component>(i);
    const std::optional<ComponentRange>& range = (*ranges)[i];
    std::string_view given;
    // given is the raw text from the component's first token to the token that ended it, escapes
    // included. It is used only for the empty and "/" tests; parsing works on the tokens.
    if (range && range->first < range->last)
      given = text.substr((*tokens)[range->first].index,
                          (*tokens)[range->last].index - (*tokens)[range->first].index);
    else if (range && range->slash)
      given = "/";
    // What is left out matches anything; so does an empty search or fragment, and an empty
    // or "/" path.
    const bool anything =
        !range || ((component == Component::search || component == Component::fragment) && given.empty()) ||
        (component == Component::path && (given.empty() || given == "/"));
    if (anything) {
      parsed[i].parts.push_back({Part::star, {}, 0});
      continue;
    }
    // Parses the same token range that given was cut from, then canonicalises it with the special
    // flag the scheme produced.
    auto p = parse_component(text, std::span(*tokens).subspan(range->first, range->last - range->first));
    if (!p) return fail(p.error());
    if (auto r = canonicalise(component, *p, special); !r) return fail(r.error());
    parsed[i] = std::move(*p);
  }

  // Only a literal path starting with "/" is resolved, which meets resolve_dot_segments'
  // precondition: "/a/../b" becomes "/b".
  auto& path = parsed[index_of(Component::path)];
  if (special && path.literal() && path.literal_text().starts_with('/'))
    path.parts[0].text = resolve_dot_segments(path.parts[0].text);

  // The scheme's own default port is the empty port, as in a parsed URL.
  const auto& scheme = parsed[index_of(Component::scheme)];
  auto& port = parsed[index_of(Component::port)];
  if (scheme.literal() && port.literal() && !port.parts.empty()) {
    const auto def = default_port(scheme.literal_text());
    if (def && std::to_string(*def) == port.literal_text()) port.parts.clear();
  }

  for (std::size_t i = 0; i < UrlPattern::component_count; ++i) {
    const auto component = static_cast<Component>(i);
    if (parsed[i].anything()) continue;  // already so: the matcher and text start as "*"
    // Groups stop at "." in the host and at "/" in the path; other components have no delimiter.
    const int delimiter = component == Component::host ? '.' : component == Component::path ? '/' : -1;
    compile(parsed[i], delimiter, pattern.matchers_[i]);
    // Stores the canonical text with syntax escaped, so component() shows what is actually
    // matched.
    pattern.components_[i] = to_pattern_text(parsed[i]);
  }
  return pattern;
}

// Components are checked in order and stop at the first mismatch. The port is written as decimal
// into a stack buffer, and an absent host, query or fragment is matched as empty text.
bool UrlPattern::matches(const Url& url) const {
  auto check = [&](Component c, std::string_view value) {
    return matchers_[index_of(c)].matches(value);
  };
  char port_text[8];
  std::string_view port;
  if (url.port) {
    auto r = std::to_chars(port_text, port_text + sizeof port_text, *url.port);
    port = std::string_view(port_text, static_cast<std::size_t>(r.ptr - port_text));
  }
  const std::string_view none;
  return check(Component::scheme, url.scheme) && check(Component::host, url.host ? *url.host : none) &&
         check(Component::port, port) && check(Component::path, url.path) &&
         check(Component::username, url.username) && check(Component::password, url.password) &&
         check(Component::search, url.query ? *url.query : none) &&
         check(Component::fragment, url.fragment ? *url.fragment : none);
}

// A text that parse_url cannot parse gives false rather than an error.
bool UrlPattern::matches(std::string_view address) const {
  auto url = parse_url(address);
  return url && matches(*url);
}

}  // namespace shell
