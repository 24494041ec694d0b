#pragma once
// The page fetch service's scope: which addresses a page may have the service fetch.
//
// The permission gate hands each call the "url" allow and deny values of its grant scopes; each is
// an address pattern, read as the gate reads the addresses of remote pages. An address is in the
// scope when an allow pattern matches it and no deny pattern does. The service fetches from the
// network only: an address that is not http or https is refused whatever the patterns say (file
// and asset addresses among the allow values included), since reading local files is the
// file-system service's business, under its own scope.

#include "shell/base/url.hpp"
#include "shell/base/url_pattern.hpp"
#include "shell/core/calls/page_call.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::http {

class UrlScope {
 public:
  UrlScope() = default;
  // The call's grant-scope values; a value that is no address pattern matches nothing.
  static UrlScope of_call(const PageCall& call);

  // Why `url` may not be fetched, or nothing when it may.
  std::optional<std::string> refusal(const Url& url) const;

 private:
  std::vector<UrlPattern> allow_;
  std::vector<UrlPattern> deny_;
};

// "url not allowed on the configured scope: <address>".
std::string outside_scope_text(const Url& url);

// An address argument, parsed and checked against the calling page's scope; it keeps that scope
// for the addresses that its request is redirected to.
struct ScopedUrl {
  Url url;
  std::shared_ptr<const UrlScope> scope;
  static std::expected<ScopedUrl, std::string> from_argument(const nlohmann::json& value, const PageCall& call);
};

}  // namespace shell::http
