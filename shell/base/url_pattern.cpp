#include "shell/base/url_pattern.hpp"

#include "shell/base/diagnostic.hpp"
#include "shell/base/url_internal.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace shell {
namespace {

using Component = UrlPattern::Component;
constexpr std::size_t index_of(Component c) { return static_cast<std::size_t>(c); }

// A failure at a code point index of the pattern text; turned into a PatternError at the end.
struct Failure {
  std::size_t at;  // code point index into the whole pattern text
  std::string message;
};

// --- Tokens -----------------------------------------------------------------------------------

enum class TokenType { open, close, name, character, escaped, other_modifier, asterisk, end, invalid };

struct Token {
  TokenType type;
  std::size_t index;  // where the token starts
  std::u32string value;
};

bool is_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

// Splits pattern text into tokens. The lenient form (for the whole text) turns a lone "\" or a
// ":" without a name into an invalid-char token, as the constructor-string parser expects; the
// strict form (for one component) refuses them. `base` is added to every reported position.
std::expected<std::vector<Token>, Failure> tokenize(std::u32string_view in, bool strict,
                                                    std::size_t base) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto add = [&](TokenType type, std::size_t index, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, std::u32string(in.substr(value_pos, value_len))});
  };
  while (i < n) {
    const char32_t c = in[i];
    switch (c) {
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
        if (i + 1 == n) {
          if (strict) return std::unexpected(Failure{base + i, "'\\' at the end escapes nothing"});
          add(TokenType::invalid, i, i, 1);
          ++i;
        } else {
          add(TokenType::escaped, i, i + 1, 1);
          i += 2;
        }
        continue;
      case '{':
      case '}':
        return std::unexpected(
            Failure{base + i, "groups in '{ }' are not supported in address patterns"});
      case '(':
        return std::unexpected(
            Failure{base + i, "regular-expression groups are not supported in address patterns"});
      case ':': {
        std::size_t j = i + 1;
        while (j < n && is_name_code_point(in[j], j == i + 1)) ++j;
        if (j == i + 1) {
          if (strict)
            return std::unexpected(Failure{
                base + i, "':' must start a group name here (write '\\:' for the character)"});
          add(TokenType::invalid, i, i, 1);
          ++i;
        } else {
          add(TokenType::name, i, i + 1, j - i - 1);
          i = j;
        }
        continue;
      }
      default:
        add(TokenType::character, i, i, 1);
        ++i;
        continue;
    }
  }
  tokens.push_back({TokenType::end, n, {}});
  return tokens;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes valid UTF-8 into code points, with the byte offset of each (and one past the end).
std::u32string to_code_points(std::string_view s, std::vector<std::size_t>& offsets) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    offsets.push_back(i);
    out += c;
    i += len;
  }
  offsets.push_back(s.size());
  return out;
}

// --- One component ----------------------------------------------------------------------------

struct Part {
  enum Kind { fixed, star, segment } kind;
  std::string text;  // the canonical fixed text, or the group's name
  std::size_t at;    // code point index of the part in the whole pattern
};

struct ComponentPattern {
  std::vector<Part> parts;
  bool literal() const { return parts.empty() || (parts.size() == 1 && parts[0].kind == Part::fixed); }
  std::string literal_text() const { return parts.empty() ? std::string() : parts[0].text; }
};

// Splits one component's pattern into fixed text, "*" and ":name" parts; fixed text is not
// canonicalised yet. Modifiers are refused.
std::expected<ComponentPattern, Failure> parse_component(std::u32string_view text, std::size_t base) {
  auto tokens = tokenize(text, true, base);
  if (!tokens) return std::unexpected(tokens.error());
  ComponentPattern pattern;
  std::u32string pending;
  std::size_t pending_at = base;
  std::vector<std::string> names;
  auto flush = [&] {
    if (pending.empty()) return;
    pattern.parts.push_back({Part::fixed, to_utf8(pending), pending_at});
    pending.clear();
  };
  for (std::size_t k = 0; k < tokens->size(); ++k) {
    const Token& t = (*tokens)[k];
    switch (t.type) {
      case TokenType::character:
      case TokenType::escaped:
        if (pending.empty()) pending_at = base + t.index;
        pending += t.value;
        break;
      case TokenType::name:
      case TokenType::asterisk: {
        flush();
        if (t.type == TokenType::name) {
          std::string name = to_utf8(t.value);
          if (std::find(names.begin(), names.end(), name) != names.end())
            return std::unexpected(Failure{base + t.index, "the group name ':" + name + "' is used twice"});
          names.push_back(name);
          pattern.parts.push_back({Part::segment, std::move(name), base + t.index});
        } else {
          pattern.parts.push_back({Part::star, {}, base + t.index});
        }
        const Token& next = (*tokens)[k + 1];
        if (next.type == TokenType::other_modifier || next.type == TokenType::asterisk)
          return std::unexpected(Failure{base + next.index,
                                         "modifiers ('?', '+', '*' after a wildcard or group) are "
                                         "not supported in address patterns"});
        break;
      }
      case TokenType::other_modifier:
        return std::unexpected(Failure{
            base + t.index, "'" + to_utf8(t.value) + "' is a modifier, which address patterns do not "
                            "support (write '\\" + to_utf8(t.value) + "' for the character)"});
      case TokenType::end:
        flush();
        break;
      case TokenType::open:
      case TokenType::close:
      case TokenType::invalid:
        return std::unexpected(Failure{base + t.index, "unexpected '" + to_utf8(t.value) + "'"});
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
          const bool first = &part == &pattern.parts.front() && i == 0;
          if (!(alpha || (!first && (digit || c == '+' || c == '-' || c == '.'))))
            return std::unexpected(Failure{part.at, "invalid scheme"});
          if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
        }
        break;
      case Component::username:
      case Component::password:
        s = detail::percent_encode(s, detail::in_userinfo_set);
        break;
      case Component::host: {
        if (pattern.literal()) {
          auto host = detail::parse_host(s, !special);
          if (!host) return std::unexpected(Failure{part.at, "invalid host: " + host.error()});
          s = std::move(*host);
          break;
        }
        for (char c : s)
          if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' ||
              c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
              c == '\\' || c == ']' || c == '^' || c == '|' || (special && c == '%'))
            return std::unexpected(Failure{part.at, "invalid character in the host"});
        if (!special) {
          s = detail::percent_encode(s, detail::in_c0_control_set);
        } else {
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
          const char b = special && c == '\\' ? '/' : c;
          detail::percent_encode_into(encoded, std::string_view(&b, 1), detail::in_path_set);
        }
        s = std::move(encoded);
        break;
      }
      case Component::search:
        s = detail::percent_encode(s, special ? detail::in_special_query_set : detail::in_query_set);
        break;
      case Component::fragment:
        s = detail::percent_encode(s, detail::in_fragment_set);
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

constexpr std::string_view special_schemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

struct ComponentText {
  std::u32string text;
  std::size_t at = 0;  // code point index of its start
};

class ConstructorParser {
 public:
  ConstructorParser(std::u32string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  std::expected<std::array<std::optional<ComponentText>, UrlPattern::component_count>, Failure> run() {
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TokenType::end) {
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
        change_state(State::done, 0);
        break;
      }
      switch (state_) {
        case State::init:
          if (is_char(index_, ':')) rewind_and_set(State::protocol);
          break;
        case State::protocol:
          if (is_char(index_, ':')) {
            if (auto r = compute_protocol_special(); !r) return std::unexpected(r.error());
            State next = State::pathname;
            std::size_t skip = 1;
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
      result_[index_of(Component::port)] = ComponentText{};
    return result_;
  }

  bool protocol_special() const { return protocol_special_; }

 private:
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  bool is_char(std::size_t i, char32_t c) const {
    const Token& t = safe_token(i);
    return t.value.size() == 1 && t.value[0] == c &&
           (t.type == TokenType::character || t.type == TokenType::escaped ||
            t.type == TokenType::invalid);
  }
  bool is_hash_prefix() const { return is_char(index_, '#'); }
  bool is_search_prefix() const {
    if (is_char(index_, '?')) return true;
    const Token& t = tokens_[index_];
    if (t.value != U"?") return false;
    if (index_ == 0) return true;
    // After a wildcard or group a "?" is a modifier, not the start of the search.
    const TokenType previous = tokens_[index_ - 1].type;
    return !(previous == TokenType::name || previous == TokenType::close ||
             previous == TokenType::asterisk);
  }

  std::u32string_view component_string() const {
    const std::size_t start = safe_token(component_start_).index;
    return input_.substr(start, tokens_[index_].index - start);
  }

  void set_result(State s, std::u32string text, std::size_t at) {
    if (auto c = component_of(s)) result_[index_of(*c)] = ComponentText{std::move(text), at};
  }
  bool has(Component c) const { return result_[index_of(c)].has_value(); }

  void change_state(State next, std::size_t skip) {
    if (state_ != State::init && state_ != State::authority && state_ != State::done)
      set_result(state_, std::u32string(component_string()), safe_token(component_start_).index);
    if (state_ != State::init && next != State::done) {
      const bool before_host = state_ == State::protocol || state_ == State::authority ||
                               state_ == State::username || state_ == State::password;
      if (before_host && (next == State::port || next == State::pathname || next == State::search ||
                          next == State::hash) && !has(Component::host))
        set_result(State::hostname, U"", tokens_[index_].index);
      const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
      if (before_path && (next == State::search || next == State::hash) && !has(Component::path))
        set_result(State::pathname, protocol_special_ ? U"/" : U"", tokens_[index_].index);
      const bool before_search = before_path || state_ == State::pathname;
      if (before_search && next == State::hash && !has(Component::search))
        set_result(State::search, U"", tokens_[index_].index);
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }

  std::expected<void, Failure> compute_protocol_special() {
    const std::size_t at = safe_token(component_start_).index;
    auto pattern = parse_component(component_string(), at);
    if (!pattern) return std::unexpected(pattern.error());
    if (auto r = canonicalise(Component::scheme, *pattern, false); !r) return r;
    detail::GlobMatcher matcher;
    compile(*pattern, -1, matcher);
    protocol_special_ = std::any_of(std::begin(special_schemes), std::end(special_schemes),
                                    [&](std::string_view s) { return matcher.matches(s); });
    return {};
  }

  std::u32string_view input_;
  std::vector<Token> tokens_;
  std::array<std::optional<ComponentText>, UrlPattern::component_count> result_;
  std::size_t component_start_ = 0, index_ = 0, increment_ = 1;
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
  State state_ = State::init;
};

}  // namespace

std::expected<UrlPattern, PatternError> parse_remote_address_pattern(std::string_view text) {
  std::vector<std::size_t> offsets;
  const std::string valid = detail::sanitize_utf8(text);
  const std::u32string input = to_code_points(valid, offsets);
  auto fail = [&](const Failure& f) {
    const std::size_t byte = valid == text ? offsets[std::min(f.at, offsets.size() - 1)] : 0;
    return std::unexpected(PatternError{"remote address pattern", std::string(text), byte, f.message});
  };
  if (valid != text) return fail(Failure{0, "the pattern is not valid UTF-8"});

  auto tokens = tokenize(input, false, 0);
  if (!tokens) return fail(tokens.error());
  ConstructorParser parser(input, std::move(*tokens));
  auto result = parser.run();
  if (!result) return fail(result.error());
  auto& components = *result;
  if (!components[index_of(Component::scheme)])
    return fail(Failure{0, "the pattern has no scheme (such as \"https://\")"});
  const bool special = parser.protocol_special();

  UrlPattern pattern;
  pattern.text_ = text;
  std::array<ComponentPattern, UrlPattern::component_count> parsed;
  for (std::size_t i = 0; i < UrlPattern::component_count; ++i) {
    const auto component = static_cast<Component>(i);
    std::optional<ComponentText>& given = components[i];
    // What is left out matches anything; so does an empty search or fragment, and an empty
    // or "/" path.
    const bool anything =
        !given || ((component == Component::search || component == Component::fragment) &&
                   given->text.empty()) ||
        (component == Component::path && (given->text.empty() || given->text == U"/"));
    if (anything) {
      parsed[i].parts.push_back({Part::star, {}, 0});
      continue;
    }
    auto p = parse_component(given->text, given->at);
    if (!p) return fail(p.error());
    if (auto r = canonicalise(component, *p, special); !r) return fail(r.error());
    parsed[i] = std::move(*p);
  }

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
    const int delimiter = component == Component::host ? '.' : component == Component::path ? '/' : -1;
    compile(parsed[i], delimiter, pattern.matchers_[i]);
    pattern.components_[i] = to_pattern_text(parsed[i]);
  }
  return pattern;
}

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

bool UrlPattern::matches(std::string_view address) const {
  auto url = parse_url(address);
  return url && matches(*url);
}

}  // namespace shell
