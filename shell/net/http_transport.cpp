#include "shell/net/http_transport.hpp"

#include "shell/net/http_agent.hpp"

#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace shell {
namespace net_detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

}  // namespace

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

std::unique_ptr<Transfer> add_transfer(std::unique_ptr<Transfer> t) {
  if (curl_api().multi_add_handle(t->core->multi, t->easy) != CURLM_OK) {
    // Not added: the destructor must not remove it.
    curl_api().easy_cleanup(t->easy);
    t->easy = nullptr;
    return nullptr;
  }
  return t;
}

std::expected<std::shared_ptr<ClientCore>, std::string> new_client_core(std::optional<std::size_t> max_idle) {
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

}  // namespace net_detail

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace shell
