/*
 * Makes HTTP GET requests over the shared curl transport and hands out the response body in
 * chunks. send_get_request parses the address, starts a transfer and lets curl work until a final
 * response head arrives. It follows redirects itself, deciding at each hop which Referer and
 * credentials go on. The resulting HttpResponse owns the transfer, and BodyStream takes it over.
 * next_body_chunk then returns the gathered chunks one at a time and lets the paused transfer go
 * on after each.
 */
#include "shell/net/web_client.hpp"

#include "shell/net/http_transport.hpp"

#include <utility>

namespace shell {

using net_detail::add_transfer;
using net_detail::ClientCore;
using net_detail::Credentials;
using net_detail::curl_api;
using net_detail::drive;
using net_detail::is_http_scheme;
using net_detail::new_client_core;
using net_detail::new_transfer;
using net_detail::resume_after_take;
using net_detail::Transfer;

namespace {

// Both parts are percent-decoded. Nothing is returned only when both are empty, so a user without
// a password still gets Basic authentication with an empty password.
std::optional<Credentials> credentials_of(const Url& url) {
  if (url.username.empty() && url.password.empty()) return std::nullopt;
  return Credentials{percent_decode(url.username), percent_decode(url.password)};
}

// The text sent to curl has no user information and no fragment. The url_text kept for failures
// and callers drops only the user information. Null when new_transfer fails, when any option below
// is refused, or when the multi handle refuses the transfer.
std::unique_ptr<Transfer> start_transfer(const std::shared_ptr<ClientCore>& core, const Url& url,
                                         std::optional<std::string> referer,
                                         std::optional<Credentials> credentials) {
  Url request = url;
  request.username.clear();
  request.password.clear();
  request.fragment.reset();
  auto t = new_transfer(core, request.href(), url.href_without_credentials(), curl_api().slist_append(nullptr, "Accept: */*"));
  if (!t) return nullptr;
  t->referer = std::move(referer);
  t->credentials = std::move(credentials);
  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_api().easy_setopt(e, option, value);
  };
  set(CURLOPT_HTTPGET, 1L);
  // Redirects are followed by send_get_request, which applies the Referer rule itself.
  set(CURLOPT_REFERER, t->referer ? t->referer->c_str() : static_cast<const char*>(nullptr));
  // The body as the server sent it: transfer framing removed, no content coding asked for or undone.
  set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (t->credentials) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, t->credentials->user.c_str());
    set(CURLOPT_PASSWORD, t->credentials->password.c_str());
  }
  // After the first refused option the lambda sets nothing more, so rc holds that first failure.
  if (rc != CURLE_OK) return nullptr;
  return add_transfer(std::move(t));
}

}  // namespace

std::string HttpError::display() const {
  std::string text;
  switch (kind) {
    case Kind::builder: text = "builder error"; break;
    case Kind::request: text = "error sending request"; break;
    case Kind::redirect: text = "error following redirect"; break;
    case Kind::body: text = "error decoding response body"; break;
  }
  if (url) text += " for url (" + *url + ")";
  return text;
}

// Going from https to http sends no Referer. Otherwise the Referer is the address redirected from,
// without user information or fragment.
std::optional<std::string> referer_for_redirect(const Url& from, const Url& to) {
  if (from.scheme == "https" && to.scheme == "http") return std::nullopt;
  Url r = from;
  r.username.clear();
  r.password.clear();
  r.fragment.reset();
  return r.href();
}

WebClient::WebClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
WebClient::WebClient(WebClient&&) noexcept = default;
WebClient& WebClient::operator=(WebClient&&) noexcept = default;
WebClient::~WebClient() = default;

std::expected<WebClient, std::string> new_web_client() {
  auto core = new_client_core();
  if (!core) return std::unexpected(std::move(core.error()));
  return WebClient(std::move(*core));
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : transfer_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;
int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::url() const { return transfer_->url_text; }

asio::awaitable<std::expected<HttpResponse, HttpError>> send_get_request(WebClient& client, std::string_view url_text) {
  using Kind = HttpError::Kind;
  auto parsed = parse_url(url_text);
  if (!parsed) co_return std::unexpected(HttpError{Kind::builder, std::nullopt});
  Url current = std::move(*parsed);
  if (!is_http_scheme(current.scheme) || !current.host || current.host->empty())
    co_return std::unexpected(HttpError{Kind::builder, current.href_without_credentials()});

  std::optional<Credentials> credentials = credentials_of(current);
  std::optional<std::string> referer;
  // redirects counts the hops already followed. With max_redirects at N, N redirects are followed,
  // and a further redirect with a usable Location fails with Kind::redirect.
  for (int redirects = 0;;) {
    auto t = start_transfer(client.core_, current, referer, credentials);
    if (!t) co_return std::unexpected(HttpError{Kind::request, current.href_without_credentials()});
    Transfer& tr = *t;
    // Driven only until the head arrives; the body goes on gathering into the transfer. On a
    // redirect, the transfer is destroyed when t leaves scope at continue, which removes its
    // handle from curl.
    const bool ok = co_await drive(*client.core_, [&] { return tr.head_complete || tr.done; });
    // A transfer that is done without a complete head failed before any final status. That covers
    // curl errors and heads past their byte bound.
    if (!ok || !tr.head_complete)
      co_return std::unexpected(HttpError{Kind::request, current.href_without_credentials()});
    if (is_redirect_status(tr.status) && tr.location) {
      // A Location that is no address leaves the redirect response as the final one.
      if (auto next = parse_url(*tr.location, &current)) {
        if (redirects == max_redirects)
          co_return std::unexpected(HttpError{Kind::redirect, current.href_without_credentials()});
        if (!is_http_scheme(next->scheme))
          co_return std::unexpected(HttpError{Kind::builder, next->href_without_credentials()});
        referer = referer_for_redirect(current, *next);
        // Credentials go only where they were given: the new address's own, or the earlier
        // ones while the redirect stays on the same origin.
        if (auto own = credentials_of(*next))
          credentials = std::move(own);
        else if (next->origin() != current.origin())
          credentials.reset();
        current = std::move(*next);
        ++redirects;
        continue;
      }
    }
    co_return HttpResponse(std::move(t));
  }
}

std::optional<std::uint64_t> body_length(const HttpResponse& response) {
  const Transfer& t = *response.transfer_;
  // Chunked framing makes any Content-Length meaningless, so the length counts as unknown.
  if (t.chunked) return std::nullopt;
  return t.content_length;
}

BodyStream::BodyStream(HttpResponse&& response) : transfer_(std::move(response.transfer_)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

asio::awaitable<std::expected<std::optional<std::string_view>, HttpError>> next_body_chunk(BodyStream& body) {
  const HttpError body_error{HttpError::Kind::body, std::nullopt};
  Transfer& t = *body.transfer_;
  for (;;) {
    // A waiting chunk is taken before done is checked, so a finished transfer still hands out its
    // last chunk. The returned view points into current, which the next call swaps back, so it
    // lasts only until that call.
    if (t.has_pending) {
      std::swap(t.current, t.pending);
      t.has_pending = false;
      resume_after_take(t);
      co_return std::string_view(reinterpret_cast<const char*>(t.current.data()), t.current.size());
    }
    if (t.done) {
      // nullopt marks the end of the body; a curl failure becomes a body error.
      if (t.result == CURLE_OK) co_return std::nullopt;
      co_return std::unexpected(body_error);
    }
    // Lets curl work until a chunk waits or the transfer ends, then loops to take it.
    if (!co_await drive(*t.core, [&] { return t.has_pending || t.done; })) co_return std::unexpected(body_error);
  }
}

}  // namespace shell
