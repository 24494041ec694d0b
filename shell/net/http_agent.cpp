#include "shell/net/http_agent.hpp"

#include "shell/core/task_runner.hpp"
#include "shell/net/http_transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {

using namespace net_detail;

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

namespace {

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