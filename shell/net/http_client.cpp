#include "shell/net/http_client.hpp"

#include "shell/core/lifetime/task_runner.hpp"
#include "shell/net/curl_library.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {

using net_detail::curl_api;

namespace {
// What the transport reads from the socket at once, and so the largest chunk. Large enough that
// a fast body costs few chunks (one progress event each), small enough that a download holds
// only a few of them.
constexpr long transport_buffer_size = 512 * 1024;

struct Credentials {
  std::string user;
  std::string password;
};

std::optional<Credentials> credentials_of(const Url& url) {
  if (url.username.empty() && url.password.empty()) return std::nullopt;
  return Credentials{percent_decode(url.username), percent_decode(url.password)};
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

namespace net_detail {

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
void finish_transfer(Transfer& t) {
  if (t.easy) {
    curl_api().multi_remove_handle(t.core->multi, t.easy);
    curl_api().easy_cleanup(t.easy);
    t.easy = nullptr;
  }
  // An idle agent may replace its multi handle, closing the connections it keeps: an ended
  // transfer holds it no longer.
  t.core.reset();
  t.slot.reset();
  if (t.final_hop && t.streamed) t.streamed->close();
}

}  // namespace net_detail

using net_detail::ClientCore;
using net_detail::Transfer;

namespace {

int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* core = static_cast<ClientCore*>(userp);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(core->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
    ::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, s, &ev);
  return 0;
}

int on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* core = static_cast<ClientCore*>(userp);
  itimerspec when{};
  core->run_now = timeout_ms == 0;
  if (timeout_ms > 0) {
    when.it_value.tv_sec = timeout_ms / 1000;
    when.it_value.tv_nsec = (timeout_ms % 1000) * 1000000L;
  } else if (timeout_ms == 0) {
    // At once: the timer fires right away, so that a drive asleep in its wait for the network
    // (another request's silent server) wakes and starts what was just added.
    when.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(core->timer_fd, 0, &when, nullptr);
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  if (t->head_complete) return n;  // trailers: not part of the body
  t->head_bytes += n;
  if (t->head_bytes > max_response_head_bytes) {
    // Refused: curl ends the transfer, and the failure names the bound.
    t->head_too_large = true;
    return 0;
  }
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->location.reset();
    t->content_length.reset();
    t->chunked = false;
    t->header_list.clear();
    // "HTTP/1.1 200 OK": the reason after the code; HTTP/2 has none.
    std::string_view rest = trim(line);
    const auto sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    const auto sp2 = rest.find(' ');
    t->status_text = sp2 == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp2 + 1)));
    return n;
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_api().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
    // An interim 1xx head is followed by the real one.
    if (code >= 200) t->head_complete = true;
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the value before it.
    if (!t->header_list.empty()) t->header_list.back().second += " " + std::string(trim(line));
    return n;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos)
    t->header_list.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  if (iequals_prefix(line, "location:")) {
    t->location = std::string(trim(line.substr(9)));
  } else if (iequals_prefix(line, "content-length:")) {
    const auto v = trim(line.substr(15));
    std::uint64_t len = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (ec == std::errc() && p == v.data() + v.size()) t->content_length = len;
  } else if (iequals_prefix(line, "transfer-encoding:")) {
    t->chunked = true;
  }
  return n;
}

// Connections are made close-on-exec at once, as every other descriptor here: a child process
// started meanwhile (a shell command, the default handler) must not keep a download's
// connection open, or read from it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What a download's chunk buffers hold at most: a chunk and the piece that filled it. An
// agent's chunks are larger and leave with their reader, so what it holds past a pause is at
// most the rest of one read of the transport.
std::size_t chunk_room(const Transfer& t) {
  return t.gather > static_cast<std::size_t>(transport_buffer_size) ? transport_buffer_size
                                                                    : t.gather + CURL_MAX_WRITE_SIZE;
}

size_t on_body(char* chars, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  // As bytes of the buffers' own type: copying char into unsigned char goes byte by byte,
  // where the same type is one block copy.
  const auto* data = reinterpret_cast<const std::uint8_t*>(chars);
  if (t->paused) {
    // The rest of what curl read along with the piece that filled the chunk.
    t->held.insert(t->held.end(), data, data + n);
    return n;
  }
  if (t->has_pending && t->pending.size() >= t->gather && !t->unpausing) {
    // Paused from here, with the piece taken, rather than by refusing it: curl then reads no
    // more, and what it has read already comes here instead of into a copy of curl's own.
    t->paused = true;
    // Refused, curl keeps the piece itself, as it does for any pause.
    if (curl_api().easy_pause(t->easy, CURLPAUSE_RECV) != CURLE_OK) return CURL_WRITEFUNC_PAUSE;
    if (t->held.capacity() == 0) t->held.reserve(chunk_room(*t));
    t->held.insert(t->held.end(), data, data + n);
    return n;
  }
  if (!t->has_pending) {
    t->pending.clear();
    // Room for a whole chunk at once: growing it piece by piece would copy it again and again,
    // and each copy would be a fresh allocation on whichever thread drives the transfer.
    if (t->gather > static_cast<std::size_t>(transport_buffer_size)) {
      if (t->content_length)
        t->pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*t->content_length, t->gather + transport_buffer_size)));
    } else {
      // A download's buffers are made once, at their full size, and reused for every chunk.
      t->pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t->content_length.value_or(chunk_room(*t)), chunk_room(*t))));
    }
  }
  t->pending.insert(t->pending.end(), data, data + n);
  t->has_pending = true;
  return n;
}

size_t on_upload(char* buffer, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto copied = t->streamed->copy(t->streamed_at, {reinterpret_cast<std::uint8_t*>(buffer), size * count});
  if (!copied) {
    t->upload_failure = std::move(copied.error());
    return CURL_READFUNC_ABORT;
  }
  if (!*copied) {
    t->upload_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  t->streamed_at += **copied;
  return **copied;
}

// curl rewinds the body when a retried connection or an authentication round sends it again;
// reading starts over there while the body still holds those bytes.
int on_upload_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->streamed->size())
    return CURL_SEEKFUNC_CANTSEEK;
  if (!t->streamed->can_rewind_to(static_cast<std::uint64_t>(offset))) {
    t->upload_failure = resend_refusal_text(t->streamed->size());
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->streamed_at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void socket_action(ClientCore& core, curl_socket_t s, int mask) {
  int running = 0;
  curl_api().multi_socket_action(core.multi, s, mask, &running);
  int left = 0;
  while (CURLMsg* msg = curl_api().multi_info_read(core.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_api().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (!t) continue;
    t->done = true;
    t->result = msg->data.result;
    finish_transfer(*t);
  }
}

// Hands curl what the epoll set reported: its timer, or its sockets' readiness.
void handle_events(ClientCore& core, const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == core.timer_fd) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto r = ::read(core.timer_fd, &expirations, sizeof expirations);
      socket_action(core, CURL_SOCKET_TIMEOUT, 0);
    } else {
      const auto ev = events[i].events;
      const int mask = ((ev & (EPOLLIN | EPOLLHUP)) ? CURL_CSELECT_IN : 0) | ((ev & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((ev & EPOLLERR) ? CURL_CSELECT_ERR : 0);
      socket_action(core, events[i].data.fd, mask);
    }
  }
}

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
                                       std::string url_text, curl_slist* headers) {
  auto t = std::make_unique<Transfer>();
  t->core = core;
  t->headers = headers;
  t->request_text = std::move(request_text);
  t->url_text = std::move(url_text);
  t->easy = curl_api().easy_init();
  if (!t->easy || !t->headers) return nullptr;
  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_api().easy_setopt(e, option, value);
  };
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_URL, t->request_text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);  // the WHATWG parser has already resolved dot segments
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_AUTOREFERER, 0L);
  set(CURLOPT_HTTPHEADER, t->headers);
  set(CURLOPT_USERAGENT, static_cast<const char*>(nullptr));
  set(CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  // No time-out. curl cannot switch the connect time-out off (0 means 300 s), so it gets the
  // largest value it takes, about 24 days.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_LOW_SPEED_LIMIT, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_FAILONERROR, 0L);
  set(CURLOPT_BUFFERSIZE, transport_buffer_size);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_ERRORBUFFER, t->error);
  if (rc != CURLE_OK) return nullptr;
  return t;
}

// Hands the transfer to its client's multi handle; null when that refuses it.
std::unique_ptr<Transfer> add_transfer(std::unique_ptr<Transfer> t) {
  if (curl_api().multi_add_handle(t->core->multi, t->easy) != CURLM_OK) {
    // Not added: the destructor must not remove it.
    curl_api().easy_cleanup(t->easy);
    t->easy = nullptr;
    return nullptr;
  }
  return t;
}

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

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

namespace {

// A multi handle with its sockets and timer in an epoll set of its own; with `max_idle`, it
// keeps at most that many connections open for reuse (curl's default: four per transfer).
std::expected<std::shared_ptr<ClientCore>, std::string> new_client_core(std::optional<std::size_t> max_idle = std::nullopt) {
  // The first client loads libcurl.
  if (const auto& lib = net_detail::curl_library(); !lib) return std::unexpected(lib.error());

  auto core = std::make_shared<ClientCore>();
  core->multi = curl_api().multi_init();
  if (!core->multi) return std::unexpected(std::string("cannot create the HTTP client"));
  core->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (core->epoll_fd < 0) return std::unexpected("cannot create the HTTP client: " + std::string(strerror(errno)));
  core->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (core->timer_fd < 0) return std::unexpected("cannot create the HTTP client: " + std::string(strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = core->timer_fd;
  if (::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->timer_fd, &ev) != 0)
    return std::unexpected("cannot create the HTTP client: " + std::string(strerror(errno)));
  curl_api().multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_api().multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_api().multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_api().multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  if (max_idle) curl_api().multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<std::size_t>(*max_idle, 1)));
  return core;
}

}  // namespace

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
  for (int redirects = 0;;) {
    auto t = start_transfer(client.core_, current, referer, credentials);
    if (!t) co_return std::unexpected(HttpError{Kind::request, current.href_without_credentials()});
    Transfer& tr = *t;
    const bool ok = co_await drive(*client.core_, [&] { return tr.head_complete || tr.done; });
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
  if (t.chunked) return std::nullopt;
  return t.content_length;
}

BodyStream::BodyStream(HttpResponse&& response) : transfer_(std::move(response.transfer_)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

namespace {

// The pending chunk was taken: a transfer paused for it goes on. curl hands the chunk it kept
// back to on_body right here.
void resume_after_take(Transfer& t) {
  if (!t.paused || !t.easy) return;
  t.paused = false;
  if (!t.held.empty()) {
    // What came after the pause begins the next chunk; the buffers trade places, so neither
    // is allocated again.
    std::swap(t.pending, t.held);
    t.held.clear();
    t.has_pending = true;
  }
  t.unpausing = true;
  const CURLcode rc = curl_api().easy_pause(t.easy, CURLPAUSE_CONT);
  t.unpausing = false;
  if (rc != CURLE_OK && !t.done) {
    t.done = true;
    t.result = rc;
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string_view>, HttpError>> next_body_chunk(BodyStream& body) {
  const HttpError body_error{HttpError::Kind::body, std::nullopt};
  Transfer& t = *body.transfer_;
  for (;;) {
    if (t.has_pending) {
      std::swap(t.current, t.pending);
      t.has_pending = false;
      resume_after_take(t);
      co_return std::string_view(reinterpret_cast<const char*>(t.current.data()), t.current.size());
    }
    if (t.done) {
      if (t.result == CURLE_OK) co_return std::nullopt;
      co_return std::unexpected(body_error);
    }
    if (!co_await drive(*t.core, [&] { return t.has_pending || t.done; })) co_return std::unexpected(body_error);
  }
}

// ---------------------------------------------------------------------------------------------
// The agent.

namespace net_detail {

// A request that waits for its transfer: woken (its timer cancelled) when `ready` may hold.
struct Waiter {
  std::function<bool()> ready;
  asio::steady_timer* timer = nullptr;
};

// A request waiting in line for a connection: granted, its timer cancelled, when one is free.
struct Admission {
  std::string key;
  asio::steady_timer* timer = nullptr;
  bool granted = false;
};

struct AgentCore {
  std::shared_ptr<ClientCore> client;
  asio::strand<TaskExecutor> strand;
  AgentLimits limits;
  std::weak_ptr<AgentCore> self;
  // Strand state: whether a request drives the transfers, the wait it is in, who else waits.
  bool driving = false;
  asio::posix::stream_descriptor* driver_wait = nullptr;
  std::vector<Waiter*> waiters;
  // Strand state: connections held, in all and per host key, and the requests in line for one.
  struct Host {
    std::size_t active = 0;
    std::size_t waiting = 0;
  };
  std::size_t active = 0;
  std::map<std::string, Host, std::less<>> hosts;
  std::deque<Admission*> line;
  // Closes the idle connections once no request has run for the idle time-out.
  asio::steady_timer idle_timer;
  std::uint64_t idle_round = 0;

  AgentCore(std::shared_ptr<ClientCore> c, asio::strand<TaskExecutor> s, AgentLimits l)
      : client(std::move(c)), strand(s), limits(l), idle_timer(s) {}
};

struct CallState {
  std::shared_ptr<AgentCore> agent;
  AgentRequest request;
  std::unique_ptr<Transfer> transfer;  // of the current hop; touched on the strand only
  bool cancelled = false;              // strand
  std::string url_text;
  // A send started early (AgentCall::start): its result once there, and who waits for it.
  bool started = false;
  bool early_sending = false;  // strand: the send holds the transfer until it ends
  bool call_gone = false;      // strand: the AgentCall went while it did
  // The caller's thread may take the result without going through the strand (head_if_there).
  std::mutex early_mutex;
  std::optional<std::expected<AgentHead, std::string>> early_head;  // under early_mutex
  std::atomic<bool> cancel_asked = false;
  asio::steady_timer* early_wait = nullptr;
  asio::steady_timer* admission_wait = nullptr;  // strand: while in line for a connection
};

}  // namespace net_detail

using net_detail::AgentCore;
using net_detail::CallState;
using net_detail::Waiter;
using net_detail::Admission;

namespace {

// Whether `name` is `lower_name` in any case.
bool iequals(std::string_view name, std::string_view lower_name) {
  return name.size() == lower_name.size() && iequals_prefix(name, lower_name);
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view lower_name) {
  for (const auto& h : headers)
    if (iequals(h.first, lower_name)) return true;
  return false;
}

// Strand: wakes every waiter whose wait may be over (all of them with `all`).
void wake_waiters(AgentCore& a, bool all) {
  for (Waiter* w : a.waiters)
    if (all || w->ready()) w->timer->cancel();
}

// Strand: lets curl work until `ready()` holds, waking the other waiters whose transfers got
// what they wait for. False when waiting itself failed.
asio::awaitable<bool> drive_agent(AgentCore& a, const std::function<bool()>& ready) {
  co_return co_await drive(*a.client, ready, [&a] { wake_waiters(a, false); }, &a.driver_wait);
}

// Strand, while no one drives: lets curl take what the network has ready, without waiting.
void work_on_what_is_ready(AgentCore& a) {
  ClientCore& core = *a.client;
  if (core.run_now) {
    core.run_now = false;
    socket_action(core, CURL_SOCKET_TIMEOUT, 0);
  }
  epoll_event events[16];
  const int n = ::epoll_wait(core.epoll_fd, events, 16, 0);
  if (n > 0) handle_events(core, events, n);
  wake_waiters(a, false);
}

// Strand: waits until `ready()` holds, driving the transfers while no one else does. False
// when waiting failed.
asio::awaitable<bool> wait_until(AgentCore& a, std::function<bool()> ready) {
  for (;;) {
    if (ready()) co_return true;
    if (!a.driving) {
      a.driving = true;
      const bool ok = co_await drive_agent(a, ready);
      a.driving = false;
      // Someone else takes the wheel.
      wake_waiters(a, true);
      co_return ok;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    Waiter w{ready, &timer};
    a.waiters.push_back(&w);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(a.waiters, &w);
  }
}

// The connections of a request are counted against its host key: the proxy's origin when it
// goes through one, else its own (scheme, host and port).
std::string host_key(const Url& url, const std::optional<Url>& proxy) {
  return proxy ? "proxy " + proxy->origin() : url.origin();
}

bool has_room(const AgentCore& a, std::string_view key) {
  if (a.active >= a.limits.connections) return false;
  const auto it = a.hosts.find(key);
  return it == a.hosts.end() || it->second.active < a.limits.connections_per_host;
}

void take_room(AgentCore& a, const std::string& key) {
  ++a.active;
  ++a.hosts[key].active;
}

// Strand: the requests in line whose host has room start, in the order they came.
void admit_waiting(AgentCore& a) {
  for (auto it = a.line.begin(); it != a.line.end() && a.active < a.limits.connections;) {
    Admission& ad = **it;
    if (!has_room(a, ad.key)) {
      ++it;
      continue;
    }
    take_room(a, ad.key);
    --a.hosts[ad.key].waiting;
    ad.granted = true;
    ad.timer->cancel();
    it = a.line.erase(it);
  }
}

void close_idle_connections(AgentCore& a);

// Strand: once nothing runs for the idle time-out, the connections kept go.
void arm_idle_close(AgentCore& a) {
  const std::uint64_t round = ++a.idle_round;
  a.idle_timer.expires_after(a.limits.idle_timeout);
  a.idle_timer.async_wait([weak = a.self, round](const asio::error_code& ec) {
    auto core = weak.lock();
    if (ec || !core || core->idle_round != round) return;
    close_idle_connections(*core);
  });
}

// Strand: a connection slot comes free.
void let_go_locked(AgentCore& a, const std::string& key) {
  --a.active;
  if (auto it = a.hosts.find(key); it != a.hosts.end()) {
    --it->second.active;
    if (it->second.active == 0 && it->second.waiting == 0) a.hosts.erase(it);
  }
  admit_waiting(a);
  if (a.active == 0) arm_idle_close(a);
}

// A connection slot that a request holds: let go once, on the strand, when its transfer ends.
struct Slot {
  std::shared_ptr<AgentCore> agent;
  std::string key;
  ~Slot() {
    if (!agent) return;
    if (agent->strand.running_in_this_thread()) let_go_locked(*agent, key);
    else asio::post(agent->strand, [agent = agent, key = std::move(key)] { let_go_locked(*agent, key); });
  }
};

// Strand: waits for a connection slot for `key`, in line behind the requests to the same host
// (and behind everyone while all are taken). Null once the request is cancelled instead.
asio::awaitable<std::shared_ptr<Slot>> admit(std::shared_ptr<AgentCore> a, CallState& s, std::string key) {
  const auto it = a->hosts.find(key);
  const bool others_wait = it != a->hosts.end() && it->second.waiting > 0;
  if (!others_wait && has_room(*a, key)) {
    take_room(*a, key);
    co_return std::shared_ptr<Slot>(new Slot{a, std::move(key)});
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Admission ad{key, &timer};
  a->line.push_back(&ad);
  ++a->hosts[key].waiting;
  s.admission_wait = &timer;
  while (!ad.granted && !s.cancelled) {
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s.admission_wait = nullptr;
  if (!ad.granted) {
    std::erase(a->line, &ad);
    if (auto it = a->hosts.find(key); it != a->hosts.end() && --it->second.waiting == 0 && it->second.active == 0)
      a->hosts.erase(it);
    co_return nullptr;
  }
  // Granted and cancelled both: the slot goes back at once.
  auto slot = std::shared_ptr<Slot>(new Slot{a, std::move(key)});
  if (s.cancelled) co_return nullptr;
  co_return slot;
}

void close_idle_connections(AgentCore& a) {
  // Only while nothing runs: a request that waits or drives uses the multi handle.
  if (a.active > 0 || a.driving || !a.waiters.empty()) return;
  // A fresh multi handle; the old one, with the connections it keeps, goes with its last user.
  if (auto fresh = new_client_core(a.limits.idle_connections)) a.client = std::move(*fresh);
}

std::string reason_of(const Transfer& t) {
  // curl refuses a header line longer than its own buffer as "out of memory": any such line is
  // past the bound on the head as well.
  if (t.head_too_large || (t.result == CURLE_OUT_OF_MEMORY && !t.head_complete)) return response_head_too_large_text();
  return t.error[0] ? std::string(t.error) : std::string(curl_api().easy_strerror(t.result));
}

// The request text of an address: without fragment; user information stays for curl's Basic
// authorization.
std::string request_text_of(const Url& url) {
  Url r = url;
  r.fragment.reset();
  return r.href();
}

std::string shown_url(const Url& url) {
  Url r = url;
  r.fragment.reset();
  return r.href_without_credentials();
}

// What an agent's transfer gathers before it pauses for the reader.
constexpr std::size_t agent_chunk_size = std::size_t{2} << 20;
// curl's receive buffer for an agent's transfer, made and freed with each request. Kept under
// the size from which the allocator maps a buffer by itself: mapping and unmapping one for each
// of many small requests cost more than a request's own work (an unmapping stops every thread
// of the process), and a large body costs only more reads of the socket.
constexpr long agent_receive_buffer_size = 256 * 1024;

// An empty body for the methods that send one.
const std::uint8_t no_bytes[1] = {0};

std::unique_ptr<Transfer> start_agent_transfer(const CallState& s, const Url& url, const std::string& method,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               const std::shared_ptr<const std::vector<std::uint8_t>>& body,
                                               const std::shared_ptr<StreamedBody>& streamed) {
  const AgentRequest& r = s.request;
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_api().slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers)
    // curl sends "Name;" as the header with an empty value.
    ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  if (!has_header(headers, "accept")) ok = ok && add("Accept: */*");
  // What curl would add on its own: a form type for a body, and a wait for 100-continue.
  if (!has_header(headers, "content-type")) ok = ok && add("Content-Type:");
  if (!has_header(headers, "expect")) ok = ok && add("Expect:");
  if (!ok || !list) {
    curl_api().slist_free_all(list);
    return nullptr;
  }
  auto t = new_transfer(s.agent->client, request_text_of(url), shown_url(url), list);
  if (!t) return nullptr;
  t->upload = body;
  // Larger chunks than a download's: each one costs the page a read through the bridge.
  t->gather = agent_chunk_size;
  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_api().easy_setopt(e, option, value);
  };
  set(CURLOPT_BUFFERSIZE, agent_receive_buffer_size);
  const bool sends_body = body || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (streamed) {
    t->streamed = streamed;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamed->size()));
    set(CURLOPT_READFUNCTION, &on_upload);
    set(CURLOPT_READDATA, t.get());
    set(CURLOPT_SEEKFUNCTION, &on_upload_seek);
    set(CURLOPT_SEEKDATA, t.get());
    set(CURLOPT_UPLOAD_BUFFERSIZE, transport_buffer_size);
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    set(CURLOPT_POSTFIELDS, body && !body->empty() ? body->data() : no_bytes);
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // The body as the server coded it: the caller decodes it a piece at a time as it reads
  // (curl would decode all of what one read of the socket inflates to, at once).
  set(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A kept connection unused for longer than the idle time-out is not reused, and goes.
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(
                               1, std::chrono::duration_cast<std::chrono::seconds>(s.agent->limits.idle_timeout).count())));
  if (r.connect_timeout_ms && *r.connect_timeout_ms > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(*r.connect_timeout_ms, INT_MAX)));
  // The proxy given, or none: the environment's proxy settings are not the page's.
  const std::string proxy = r.proxy ? request_text_of(*r.proxy) : std::string();
  set(CURLOPT_PROXY, proxy.c_str());
  if (rc != CURLE_OK) return nullptr;
  return add_transfer(std::move(t));
}

// The headers that describe a request's body, dropped with it when a redirect turns it into a GET.
bool is_body_header(std::string_view name) {
  for (std::string_view h : {"content-type", "content-encoding", "content-language", "content-location"})
    if (iequals(name, h)) return true;
  return false;
}

// Strand: gives `head` the body when it has all come and is small enough to go with it.
void take_whole_body(CallState& s, AgentHead& head) {
  const AgentRequest& r = s.request;
  if (!r.whole_body_limit || head.body || !s.transfer) return;
  Transfer& t = *s.transfer;
  // A small announced body is usually right behind its head: take what is there already.
  if (!t.done && !t.chunked && t.content_length && *t.content_length <= *r.whole_body_limit && !s.agent->driving)
    work_on_what_is_ready(*s.agent);
  if (t.done && t.result == CURLE_OK && t.held.empty() && (!t.has_pending || t.pending.size() <= *r.whole_body_limit)) {
    head.body = t.has_pending ? std::move(t.pending) : std::vector<std::uint8_t>{};
    t.pending = {};
    t.has_pending = false;
  }
}

// The headers that carry credentials or state of one origin, not sent to another.
bool is_origin_header(std::string_view name) {
  for (std::string_view h : {"authorization", "cookie", "proxy-authorization"})
    if (iequals(name, h)) return true;
  return false;
}

asio::awaitable<std::expected<AgentHead, std::string>> send_hops(std::shared_ptr<CallState> s) {
  const AgentRequest& r = s->request;
  const std::expected<AgentHead, std::string> cancelled = std::unexpected(std::string(request_cancelled_text));
  Url current = r.url;
  std::string method = r.method;
  auto headers = r.headers;
  auto body = r.body;
  auto streamed = r.streamed_body;
  bool redirected = false;
  for (std::uint32_t redirects = 0;;) {
    if (s->cancelled) co_return cancelled;
    // The hop before lets its connection go first: a redirect to the same host may need it.
    s->transfer.reset();
    auto slot = co_await admit(s->agent, *s, host_key(current, r.proxy));
    if (!slot) co_return cancelled;
    s->transfer = start_agent_transfer(*s, current, method, headers, body, streamed);
    if (!s->transfer) co_return std::unexpected("error sending request for url (" + shown_url(current) + "): the request could not be made");
    Transfer& t = *s->transfer;
    t.slot = std::move(slot);
    const bool ok = co_await wait_until(*s->agent, [&t, st = s.get()] { return t.head_complete || t.done || st->cancelled; });
    if (s->cancelled) co_return cancelled;
    if (!ok || !t.head_complete)
      co_return std::unexpected("error sending request for url (" + shown_url(current) + "): " +
                                (!ok ? std::string("waiting for the network failed")
                                 : t.upload_failure ? "the body broke off: " + *t.upload_failure
                                                    : reason_of(t)));
    if (r.max_redirections > 0 && is_redirect_status(t.status) && t.location) {
      // A Location that is no address leaves the redirect response as the final one.
      if (auto next = parse_url(*t.location, &current)) {
        if (redirects == r.max_redirections)
          co_return std::unexpected("error following redirect for url (" + shown_url(current) +
                                    "): more than " + std::to_string(r.max_redirections) + " redirections");
        if (!is_http_scheme(next->scheme))
          co_return std::unexpected("error following redirect for url (" + shown_url(current) + "): it leads to " +
                                    next->href_without_credentials() + ", and only http and https addresses are fetched");
        if (r.check_redirect)
          if (auto refusal = r.check_redirect(*next)) co_return std::unexpected(std::move(*refusal));
        if (((t.status == 301 || t.status == 302) && method == "POST") ||
            (t.status == 303 && method != "GET" && method != "HEAD")) {
          method = "GET";
          body.reset();
          streamed.reset();
          std::erase_if(headers, [](const auto& h) { return is_body_header(h.first); });
        } else if (streamed && !streamed->can_resend()) {
          // The body must go again, and what was sent of it is gone.
          co_return std::unexpected("error following redirect for url (" + shown_url(current) + "): " +
                                    resend_refusal_text(streamed->size()));
        }
        // Credentials and cookies given for one origin are not sent to another.
        if (next->origin() != current.origin())
          std::erase_if(headers, [](const auto& h) { return is_origin_header(h.first); });
        current = std::move(*next);
        redirected = true;
        ++redirects;
        continue;
      }
    }
    s->url_text = shown_url(current);
    // Its end is the end of the body the request sends.
    t.final_hop = true;
    if (t.done && streamed) streamed->close();
    AgentHead head{t.status, t.status_text, s->url_text, redirected, t.header_list, std::nullopt};
    take_whole_body(*s, head);
    co_return head;
  }
}

// The request's sending, and on a failure the end of its body: a page still sending it stops.
asio::awaitable<std::expected<AgentHead, std::string>> send_on_strand(std::shared_ptr<CallState> s) {
  auto head = co_await send_hops(s);
  if (!head && s->request.streamed_body) s->request.streamed_body->close();
  // A cancelled request lets its connection go now, not when its caller lets go of the call.
  if (s->cancelled) s->transfer.reset();
  co_return head;
}

using Chunk = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

asio::awaitable<Chunk> next_chunk_on_strand(std::shared_ptr<CallState> s) {
  if (s->cancelled) co_return std::unexpected(std::string(request_cancelled_text));
  if (!s->transfer) co_return std::unexpected(std::string("the request has no response to read"));
  Transfer& t = *s->transfer;
  for (;;) {
    if (s->cancelled) {
      s->transfer.reset();
      co_return std::unexpected(std::string(request_cancelled_text));
    }
    if (t.has_pending) {
      std::vector<std::uint8_t> chunk = std::move(t.pending);
      t.pending = {};
      t.has_pending = false;
      resume_after_take(t);
      co_return std::optional(std::move(chunk));
    }
    if (t.done) {
      if (t.result == CURLE_OK) co_return std::nullopt;
      co_return std::unexpected("error reading the body of " + s->url_text + ": " + reason_of(t));
    }
    const bool ok = co_await wait_until(*s->agent, [&t, st = s.get()] { return t.has_pending || t.done || st->cancelled; });
    if (!ok) co_return std::unexpected("error reading the body of " + s->url_text + ": waiting for the network failed");
  }
}

std::optional<std::expected<AgentHead, std::string>> take_early_head(CallState& s) {
  std::lock_guard lock(s.early_mutex);
  auto head = std::move(s.early_head);
  s.early_head.reset();
  return head;
}

// Strand: the result of the send that AgentCall::start began.
asio::awaitable<std::expected<AgentHead, std::string>> early_head_of(std::shared_ptr<CallState> s) {
  auto taken = take_early_head(*s);
  while (!taken) {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    s->early_wait = &timer;
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    s->early_wait = nullptr;
    taken = take_early_head(*s);
  }
  auto head = std::move(*taken);
  // Cancelled before it was asked for: the answer is the cancellation, whatever came meanwhile.
  if (s->cancelled) co_return std::unexpected(std::string(request_cancelled_text));
  // The body may have come in since the head did.
  if (head) take_whole_body(*s, *head);
  co_return head;
}

}  // namespace

std::string resend_refusal_text(std::uint64_t size) {
  return "the body of " + std::to_string(size) + " bytes cannot be sent again: only bodies of up to " +
         std::to_string(max_resend_body) + " bytes are kept for a 307 or 308 redirect";
}

std::string response_head_too_large_text() {
  return "the response head is larger than " + std::to_string(max_response_head_bytes) + " bytes";
}

void StreamedBody::add(std::vector<std::uint8_t> piece) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (failure_ || closed_ || received_ >= size_) return;
    if (piece.size() > size_ - received_) piece.resize(static_cast<std::size_t>(size_ - received_));
    received_ += piece.size();
    pieces_.push_back(std::move(piece));
    wake = wake_;
  }
  if (wake) wake();
}

void StreamedBody::fail(std::string reason) {
  std::function<void()> wake;
  std::vector<std::move_only_function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (failure_ || closed_ || received_ >= size_) return;
    failure_ = std::move(reason);
    wake = wake_;
    ready.swap(room_waiters_);
  }
  if (wake) wake();
  for (auto& r : ready) r();
}

void StreamedBody::close() {
  std::vector<std::move_only_function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ready.swap(room_waiters_);
  }
  for (auto& r : ready) r();
}

bool StreamedBody::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void StreamedBody::on_more(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool StreamedBody::has_room_locked() const {
  if (failure_ || closed_) return true;
  // Before the transport reads, only the first piece: a request in line for its connection
  // holds no more than that.
  if (!reading_) return received_ == 0;
  return received_ - sent_ < in_flight_;
}

void StreamedBody::when_room(std::move_only_function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (!has_room_locked()) {
      room_waiters_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

bool StreamedBody::can_rewind_to(std::uint64_t at) const {
  std::lock_guard lock(mutex_);
  return at >= base_;
}

std::expected<std::optional<std::size_t>, std::string> StreamedBody::copy(std::uint64_t at, std::span<std::uint8_t> out) {
  std::vector<std::move_only_function<void()>> ready;
  std::expected<std::optional<std::size_t>, std::string> result = std::nullopt;
  {
    std::lock_guard lock(mutex_);
    reading_ = true;
    if (at < base_) return std::unexpected(resend_refusal_text(size_));
    std::size_t copied = 0;
    std::uint64_t start = base_;
    for (const auto& piece : pieces_) {
      if (copied == out.size()) break;
      const std::uint64_t end = start + piece.size();
      if (at < end) {
        const auto from = static_cast<std::size_t>(at - start);
        const std::size_t n = std::min(piece.size() - from, out.size() - copied);
        std::memcpy(out.data() + copied, piece.data() + from, n);
        copied += n;
        at += n;
      }
      start = end;
    }
    sent_ = std::max(sent_, at);
    // What was sent goes, unless the body is kept whole for a resend.
    while (!keep_whole_ && !pieces_.empty() && base_ + pieces_.front().size() <= sent_) {
      base_ += pieces_.front().size();
      pieces_.pop_front();
    }
    if (copied > 0) result = copied;
    else if (failure_) result = std::unexpected(*failure_);
    else if (at >= size_) result = std::size_t{0};
    if (has_room_locked()) ready.swap(room_waiters_);
  }
  for (auto& r : ready) r();
  return result;
}

HttpAgent::~HttpAgent() = default;

std::expected<std::shared_ptr<HttpAgent>, std::string> new_http_agent(AgentLimits limits) {
  auto core = new_client_core(limits.idle_connections);
  if (!core) return std::unexpected(std::move(core.error()));
  auto agent = std::make_shared<AgentCore>(std::move(*core), asio::make_strand(io_pool().get_executor()), limits);
  agent->self = agent;
  return std::shared_ptr<HttpAgent>(new HttpAgent(std::move(agent)));
}

AgentCall::AgentCall(const HttpAgent& agent, AgentRequest request) : state_(std::make_shared<CallState>()) {
  state_->agent = agent.core_;
  state_->request = std::move(request);
  state_->url_text = shown_url(state_->request.url);
}

AgentCall::~AgentCall() {
  // The transfer is removed from the multi handle on the strand, where curl is used.
  auto strand = state_->agent->strand;
  asio::post(strand, [s = std::move(state_)] {
    // Nobody sends the rest of the body any more.
    if (s->request.streamed_body) s->request.streamed_body->close();
    // A send started early is still under way: it lets the transfer go when it ends.
    if (s->early_sending) s->call_gone = true;
    else s->transfer.reset();
  });
}

asio::awaitable<std::expected<AgentHead, std::string>> AgentCall::send() {
  auto sending = asio::co_spawn(state_->agent->strand, state_->started ? early_head_of(state_) : send_on_strand(state_),
                                asio::use_awaitable);
  co_return co_await std::move(sending);
}

void AgentCall::send(std::function<void(std::expected<AgentHead, std::string>)> done) {
  asio::co_spawn(state_->agent->strand, state_->started ? early_head_of(state_) : send_on_strand(state_),
                 [done = std::move(done)](std::exception_ptr e, std::expected<AgentHead, std::string> head) {
                   done(e ? std::unexpected(std::string("the request failed")) : std::move(head));
                 });
}

std::optional<std::expected<AgentHead, std::string>> AgentCall::head_if_there() {
  // A cancel may not have reached the strand yet: the strand answers it.
  if (!state_->started || state_->cancel_asked) return std::nullopt;
  std::lock_guard lock(state_->early_mutex);
  auto& head = state_->early_head;
  // A head without its body: the body may have come in since, which only the strand can see.
  if (!head || (*head && !(*head)->body)) return std::nullopt;
  auto taken = std::move(head);
  head.reset();
  return taken;
}

void AgentCall::start() {
  state_->started = true;
  auto s = state_;
  if (s->request.streamed_body)
    // More bytes for a transfer that waits for them: it goes on, and the driver looks again.
    s->request.streamed_body->on_more([weak = std::weak_ptr<CallState>(s)] {
      auto s = weak.lock();
      if (!s) return;
      asio::post(s->agent->strand, [s] {
        if (!s->transfer || !s->transfer->upload_paused) return;
        s->transfer->upload_paused = false;
        curl_api().easy_pause(s->transfer->easy, CURLPAUSE_CONT);
        AgentCore& a = *s->agent;
        if (a.driver_wait) a.driver_wait->cancel();
      });
    });
  asio::post(s->agent->strand, [s] { s->early_sending = true; });
  asio::co_spawn(s->agent->strand, send_on_strand(s),
                 [s](std::exception_ptr e, std::expected<AgentHead, std::string> head) {
                   s->early_sending = false;
                   {
                     std::lock_guard lock(s->early_mutex);
                     s->early_head = e ? std::unexpected(std::string("the request failed")) : std::move(head);
                   }
                   if (s->early_wait) s->early_wait->cancel();
                   // The call went meanwhile: nothing reads the response.
                   if (s->call_gone) s->transfer.reset();
                 });
}

asio::awaitable<Chunk> AgentCall::next_chunk() {
  auto reading = asio::co_spawn(state_->agent->strand, next_chunk_on_strand(state_), asio::use_awaitable);
  co_return co_await std::move(reading);
}

void AgentCall::cancel() {
  state_->cancel_asked = true;
  asio::post(state_->agent->strand, [s = state_] {
    if (s->cancelled) return;
    s->cancelled = true;
    if (s->request.streamed_body) s->request.streamed_body->close();
    if (s->admission_wait) s->admission_wait->cancel();
    AgentCore& a = *s->agent;
    wake_waiters(a, true);
    if (a.driver_wait) a.driver_wait->cancel();
  });
}

}  // namespace shell
