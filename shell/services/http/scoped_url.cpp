/*
 * Turns a page's address argument into a ScopedUrl: the string is parsed, the call's allow and
 * deny values become URL patterns, and the address is refused unless it is http or https and
 * inside those patterns. The scope built for the check travels with the ScopedUrl.
 */
#include "shell/services/http/scoped_url.hpp"

#include "shell/acl/scope_value.hpp"
#include "shell/core/calls/arguments.hpp"

namespace shell::http {
namespace {

// A value that is null, has no "url" text, or whose text is no valid pattern is dropped, so it can
// match nothing.
std::vector<UrlPattern> patterns_of(const std::vector<const ScopeValue*>& values) {
  std::vector<UrlPattern> out;
  for (const ScopeValue* v : values) {
    const std::string* text = v ? v->text_at("url") : nullptr;
    if (!text) continue;
    if (auto pattern = parse_remote_address_pattern(*text)) out.push_back(std::move(*pattern));
  }
  return out;
}

}  // namespace

UrlScope UrlScope::of_call(const PageCall& call) {
  UrlScope scope;
  scope.allow_ = patterns_of(call.scope_allow);
  scope.deny_ = patterns_of(call.scope_deny);
  return scope;
}

std::string outside_scope_text(const Url& url) {
  return "url not allowed on the configured scope: " + url.href();
}

std::optional<std::string> UrlScope::refusal(const Url& url) const {
  // This message shows the address without its credentials.
  if (url.scheme != "http" && url.scheme != "https")
    return "the address " + url.href_without_credentials() +
           " is not an http or https address: this service fetches from the network only (local files are read "
           "with the file-system service)";
  auto matches = [&](const UrlPattern& p) { return p.matches(url); };
  // With no allow patterns none_of holds, so every address is refused; a deny match outweighs any
  // allow match.
  if (std::none_of(allow_.begin(), allow_.end(), matches) || std::any_of(deny_.begin(), deny_.end(), matches))
    return outside_scope_text(url);
  return std::nullopt;
}

std::expected<ScopedUrl, std::string> ScopedUrl::from_argument(const nlohmann::json& value, const PageCall& call) {
  if (!value.is_string()) return std::unexpected(invalid_type_reason(value, "an address (a string)"));
  const auto text = value.get<std::string>();
  auto url = parse_url(text);
  if (!url) return std::unexpected("\"" + text + "\" is not a valid address: " + url.error());
  auto scope = std::make_shared<UrlScope>(UrlScope::of_call(call));
  if (auto refused = scope->refusal(*url)) return std::unexpected(std::move(*refused));
  return ScopedUrl{std::move(*url), std::move(scope)};
}

}  // namespace shell::http
