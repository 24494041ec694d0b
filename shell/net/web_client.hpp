#pragma once
// The download client: GET of an address, the response head, and the body as a stream of chunks.
//
// Over libcurl, with every rule set explicitly rather than left to curl's defaults: the address
// is parsed and serialised by the WHATWG URL parser; "Accept: */*"; Basic authorization from the
// address's user information; redirects followed here, at most 9 in a row, with the Referer of
// the redirecting address (none from https to http); no time-out; no content decoding.
//
// Driving: a client owns a curl multi handle whose sockets and timer sit in an epoll set of its
// own. Only the task that awaits the client drives it: when nothing is ready it waits for that
// epoll descriptor through the task runner's reactor, so no worker thread is held while the
// network is silent. A client serves one task at a time; each download makes its own client, so
// no connection is reused between downloads.

#include "shell/base/url.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct HttpError {
  enum class Kind { builder, request, redirect, body };
  Kind kind = Kind::request;
  // The address of the request concerned, serialised without user information.
  std::optional<std::string> url;

  // "builder error", "error sending request", "error following redirect" or "error decoding
  // response body", then " for url (", the address and ")" when there is one.
  std::string display() const;
};

namespace net_detail {
struct ClientCore;
struct Transfer;
}  // namespace net_detail

class HttpResponse;
class BodyStream;

class WebClient {
 public:
  WebClient(WebClient&&) noexcept;
  WebClient& operator=(WebClient&&) noexcept;
  ~WebClient();

 private:
  explicit WebClient(std::shared_ptr<net_detail::ClientCore> core);
  std::shared_ptr<net_detail::ClientCore> core_;
  friend std::expected<WebClient, std::string> new_web_client();
  friend asio::awaitable<std::expected<HttpResponse, HttpError>> send_get_request(WebClient&, std::string_view);
};

// A client with the settings above. Fails only when the system refuses its resources.
std::expected<WebClient, std::string> new_web_client();

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // The address of the last request, after redirects (without user information).
  const std::string& url() const;

 private:
  explicit HttpResponse(std::unique_ptr<net_detail::Transfer> t);
  std::unique_ptr<net_detail::Transfer> transfer_;
  friend asio::awaitable<std::expected<HttpResponse, HttpError>> send_get_request(WebClient&, std::string_view);
  friend std::optional<std::uint64_t> body_length(const HttpResponse&);
  friend class BodyStream;
};

// Parses `url` after the WHATWG URL Standard, sends one GET (following redirects) and resolves
// once the head of the final response has arrived, whatever its status.
asio::awaitable<std::expected<HttpResponse, HttpError>> send_get_request(WebClient& client, std::string_view url);

// The Content-Length of the response when the transport knows the body's length before it
// arrives; nothing for a chunked or close-delimited body.
std::optional<std::uint64_t> body_length(const HttpResponse& response);

class BodyStream {
 public:
  explicit BodyStream(HttpResponse&& response);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

 private:
  std::unique_ptr<net_detail::Transfer> transfer_;
  friend asio::awaitable<std::expected<std::optional<std::string_view>, HttpError>> next_body_chunk(BodyStream&);
};

// The next chunk of the body as the transport delivered it (valid until the next call), nothing
// at the end of the body, or an error (always "error decoding response body"). Trailers never
// come out. Holds about one chunk in memory whatever the body's size.
asio::awaitable<std::expected<std::optional<std::string_view>, HttpError>> next_body_chunk(BodyStream& body);

// The Referer of a request that follows a redirect from `from` to `to`: `from` without user
// information and fragment; nothing when an https address redirects to an http one.
std::optional<std::string> referer_for_redirect(const Url& from, const Url& to);

inline constexpr int max_redirects = 9;

}  // namespace shell
