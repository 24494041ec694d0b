#pragma once
// What the two HTTP clients share (web_client.cpp, http_agent.cpp): a curl multi handle whose
// sockets and timer sit in an epoll set of its own, the transfers on it with their head and
// body gathered by curl's callbacks, and the drive that lets curl work while a task waits.
// Private to shell/net: it brings curl's own declarations.

#include "shell/base/url.hpp"
#include "shell/net/curl_library.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class StreamedBody;

// 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

namespace net_detail {

// What the transport reads from the socket at once, and so the largest chunk. Large enough that
// a fast body costs few chunks (one progress event each), small enough that a download holds
// only a few of them.
constexpr long transport_buffer_size = 512 * 1024;

struct Credentials {
  std::string user;
  std::string password;
};

inline bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Whether `line` begins with `name` (lower case) in any case.
inline bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Whether `name` is `lower_name` in any case.
inline bool iequals(std::string_view name, std::string_view lower_name) {
  return name.size() == lower_name.size() && iequals_prefix(name, lower_name);
}

struct ClientCore {
  CURLM* multi = nullptr;
  int epoll_fd = -1;
  int timer_fd = -1;
  bool run_now = false;

  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore() {
    if (multi) curl_api().multi_cleanup(multi);
    if (timer_fd >= 0) ::close(timer_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }
};

struct Transfer {
  std::shared_ptr<ClientCore> core;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_text;  // what is sent: no user information, no fragment
  std::string url_text;      // what failures and callers see: no user information
  std::optional<Credentials> credentials;
  std::optional<std::string> referer;

  // The head of the current response block.
  int status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool head_complete = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  // The bytes of response heads so far, against max_response_head_bytes.
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  // The final response of its request: its end is the end of what the request sends.
  bool final_hop = false;
  // What the transfer holds until it ends (an agent's connection slot), let go at its end.
  std::shared_ptr<void> slot;

  // The chunk being gathered, and the one handed out last. curl hands the body over in pieces of
  // at most 16 KiB; they are gathered until a transport buffer's worth waits, and the transfer
  // is then paused until the chunk is taken, so a body never costs more than a few buffers of
  // memory. Everything that arrives while paused is taken at once when the chunk is: pausing
  // again there would copy its remainder once per piece.
  std::vector<std::uint8_t> pending;
  bool has_pending = false;
  // How much is gathered before the transfer pauses.
  std::size_t gather = transport_buffer_size;
  bool paused = false;
  bool unpausing = false;
  std::vector<std::uint8_t> current;
  // What arrived after the pause, kept here rather than by curl: curl would copy it into memory
  // of its own on every pause, from whichever worker thread drives the transfer, and so grow
  // each thread's allocator arena by a buffer. Kept with its capacity for the whole transfer.
  std::vector<std::uint8_t> held;

  // What an agent's request keeps beside (http_agent below): the status line's reason, the
  // header lines of the current response block in order, the body it uploads, why curl failed.
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> header_list;
  std::shared_ptr<const std::vector<std::uint8_t>> upload;
  // A body still coming: how far it was sent, whether curl waits for more, why it broke off.
  std::shared_ptr<StreamedBody> streamed;
  std::uint64_t streamed_at = 0;
  bool upload_paused = false;
  std::optional<std::string> upload_failure;
  bool cancelled = false;
  char error[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) {
      curl_api().multi_remove_handle(core->multi, easy);
      curl_api().easy_cleanup(easy);
    }
    curl_api().slist_free_all(headers);
  }
};

// The transfer has ended: its handle and its connection go back to curl at once (the handle's
// buffers freed, the connection kept for reuse or closed), whenever the reader gets round to
// its last bytes, and what it held for its request is let go.
void finish_transfer(Transfer& t);

// Hands curl what happened on socket `s` (or its timer), and ends the transfers it finished.
void socket_action(ClientCore& core, curl_socket_t s, int mask);
// Hands curl what the epoll set reported: its timer, or its sockets' readiness.
void handle_events(ClientCore& core, const epoll_event* events, int n);

// The client's epoll descriptor lent to the reactor for one wait; it stays the client's.
struct LentDescriptor {
  std::optional<asio::posix::stream_descriptor> desc;
  ~LentDescriptor() {
    if (desc) desc->release();
  }
};

// Lets curl work until `ready()` holds, calling `worked()` after each step of curl's. With
// `wait_slot`, the wait for the network is put there while it lasts, and cancelling it only
// makes the drive look at `ready()` again. False when waiting itself failed.
template <class Ready, class Worked>
asio::awaitable<bool> drive(ClientCore& core, Ready ready, Worked worked,
                            asio::posix::stream_descriptor** wait_slot = nullptr) {
  LentDescriptor lent;
  for (;;) {
    if (ready()) co_return true;
    if (core.run_now) {
      core.run_now = false;
      socket_action(core, CURL_SOCKET_TIMEOUT, 0);
      worked();
      continue;
    }
    epoll_event events[16];
    const int n = ::epoll_wait(core.epoll_fd, events, 16, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return false;
    }
    if (n == 0) {
      if (!lent.desc) lent.desc.emplace(co_await asio::this_coro::executor, core.epoll_fd);
      if (wait_slot) *wait_slot = &*lent.desc;
      asio::error_code ec;
      co_await lent.desc->async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (wait_slot) *wait_slot = nullptr;
      if (ec && !(wait_slot && ec == asio::error::operation_aborted)) co_return false;
      continue;
    }
    handle_events(core, events, n);
    worked();
  }
}

template <class Ready>
asio::awaitable<bool> drive(ClientCore& core, Ready ready) {
  co_return co_await drive(core, std::move(ready), [] {});
}

// The settings that every transfer shares: http and https only, redirects and cookies left to
// no one (the caller follows redirects itself), no time-out beyond the connect one, the body
// gathered by on_body. Null when curl refuses a setting or the handle.
std::unique_ptr<Transfer> new_transfer(const std::shared_ptr<ClientCore>& core, std::string request_text,
                                       std::string url_text, curl_slist* headers);

// Hands the transfer to its client's multi handle; null when that refuses it.
std::unique_ptr<Transfer> add_transfer(std::unique_ptr<Transfer> t);

// A multi handle with its sockets and timer in an epoll set of its own; with `max_idle`, it
// keeps at most that many connections open for reuse (curl's default: four per transfer).
// The first one loads libcurl.
std::expected<std::shared_ptr<ClientCore>, std::string> new_client_core(std::optional<std::size_t> max_idle = std::nullopt);

// The pending chunk was taken: a transfer paused for it goes on. curl hands the chunk it kept
// back to on_body right here.
void resume_after_take(Transfer& t);

}  // namespace net_detail
}  // namespace shell
