#pragma once
// The agent: the HTTP client of the page fetch service. Over libcurl, as the download client
// (web_client.hpp), with which it shares the transport (http_transport.hpp).

#include "shell/base/url.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// The agent: the client of requests that pages have made, many at once, over one multi handle
// whose connections stay open between requests. Its curl handles are touched only on a strand
// of the I/O thread (task_runner.hpp); whichever request waits drives the transfers of all of
// them, and hands the wheel on when its own wait is over, so no worker thread is held while the
// network is silent.
// Nothing is decided for the caller: the method, every header and the redirect rule are the
// request's. No cookies are kept.

// What a request keeps of a body that a page sends: the page's next piece is taken only while
// fewer than this many bytes taken from the page wait for the transport (back-pressure), so at
// most this much and one piece more (the bulk channel's, of 4 MiB) are held. As much as a
// piece: the next one is asked for while a piece's worth still goes out, so that its way from
// the page overlaps the sending; with less, the transport ran dry before each piece came.
inline constexpr std::size_t max_upload_in_flight = std::size_t{4} << 20;
// A 307 or 308 redirect sends the body again: a body of at most this many bytes is kept whole
// for that, a larger one only as far as it has not been sent, and its resend is refused.
inline constexpr std::uint64_t max_resend_body = std::uint64_t{1} << 20;

// "the body of <n> bytes cannot be sent again: only bodies of up to <bound> bytes are kept for
// a 307 or 308 redirect".
std::string resend_refusal_text(std::uint64_t size);

// A request body that is still coming while the request goes out (the page sends it piece by
// piece): curl waits for each piece as it needs it, and the sender waits for room
// (when_room). A body of at most `resend` bytes is kept whole, so that a redirect that sends it
// again finds it; of a larger one, what was sent is let go. Thread-safe.
class StreamedBody {
 public:
  explicit StreamedBody(std::uint64_t size, std::size_t in_flight = max_upload_in_flight,
                        std::uint64_t resend = max_resend_body)
      : size_(size), in_flight_(in_flight), keep_whole_(size <= resend) {}
  std::uint64_t size() const { return size_; }
  // Whether the whole body can be sent again.
  bool can_resend() const { return keep_whole_; }
  // The next piece; pieces beyond the size announced are cut off there.
  void add(std::vector<std::uint8_t> piece);
  // The rest cannot come: the request ends with an error, its body never completed.
  void fail(std::string reason);

  // Copies bytes from `at` into `out`: how many, nothing while none are there yet, or the
  // failure. 0 at the end. Bytes before `at` are let go unless the body is kept whole.
  std::expected<std::optional<std::size_t>, std::string> copy(std::uint64_t at, std::span<std::uint8_t> out);
  // Whether reading may start over at `at` (the bytes from there are still kept).
  bool can_rewind_to(std::uint64_t at) const;
  // `wake` is called, from any thread, whenever more bytes or the failure came.
  void on_more(std::function<void()> wake);
  // The request has ended (answered, failed or cancelled): no more pieces are wanted, and
  // pieces that come are dropped.
  void close();
  bool closed() const;
  // `ready` is called once (from any thread, perhaps at once) when the body takes another piece:
  // once the transport has begun to read it and fewer than `in_flight` bytes wait to be sent,
  // or once it failed. A request still waiting for its connection holds no more than its first piece.
  void when_room(std::move_only_function<void()> ready);

 private:
  bool has_room_locked() const;
  mutable std::mutex mutex_;
  const std::uint64_t size_;
  const std::size_t in_flight_;
  const bool keep_whole_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;      // the furthest the transport read
  std::uint64_t base_ = 0;      // where the first piece kept begins
  bool reading_ = false;        // the transport asked for bytes
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::optional<std::string> failure_;
  bool closed_ = false;
  std::function<void()> wake_;
  std::vector<std::move_only_function<void()>> room_waiters_;
};

struct AgentRequest {
  std::string method = "GET";  // a token; GET and HEAD carry no body
  Url url;                     // http or https
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::vector<std::uint8_t>> body;  // null: none, or the streamed one
  std::shared_ptr<StreamedBody> streamed_body;
  // 0: a redirect response is answered as it is.
  std::uint32_t max_redirections = 20;
  // Nothing or 0: no limit.
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<Url> proxy;
  // Asked about every address a redirect leads to before it is connected to: the refusal, or nothing.
  std::function<std::optional<std::string>(const Url&)> check_redirect;
  // A body that has all come with the head and holds at most this many bytes is answered with
  // it (AgentHead::body), saving the caller a read; nothing: never.
  std::optional<std::size_t> whole_body_limit;
};

struct AgentHead {
  int status = 0;
  std::string status_text;
  std::string url;  // after redirects, without user information and fragment
  bool redirected = false;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  // The whole body, when it came with the head within AgentRequest::whole_body_limit; the
  // call's reads then find its end.
  std::optional<std::vector<std::uint8_t>> body;
};

// The agent's connections, as browsers bound them: requests past a bound wait in line, in the
// order made, and start as connections come free. A request holds its connection from its start
// to the end of its response (its body read, cancelled or let go).
inline constexpr std::size_t max_connections_per_host = 6;  // per scheme, host and port (or proxy)
inline constexpr std::size_t max_connections = 256;         // in all
// Idle connections kept for reuse: at most this many, each closed after this long unused.
inline constexpr std::size_t max_idle_connections = 16;
inline constexpr std::chrono::seconds idle_connection_timeout{60};
// A response head (its status line and header lines, interim 1xx heads included) larger than
// this ends the request with response_head_too_large_text.
inline constexpr std::size_t max_response_head_bytes = 64 * 1024;
// "the response head is larger than 65536 bytes".
std::string response_head_too_large_text();

struct AgentLimits {
  std::size_t connections_per_host = max_connections_per_host;
  std::size_t connections = max_connections;
  std::size_t idle_connections = max_idle_connections;
  std::chrono::milliseconds idle_timeout = idle_connection_timeout;
};

namespace net_detail {
struct AgentCore;
struct CallState;
}  // namespace net_detail

class HttpAgent {
 public:
  ~HttpAgent();

 private:
  explicit HttpAgent(std::shared_ptr<net_detail::AgentCore> core) : core_(std::move(core)) {}
  std::shared_ptr<net_detail::AgentCore> core_;
  friend std::expected<std::shared_ptr<HttpAgent>, std::string> new_http_agent(AgentLimits);
  friend class AgentCall;
};

// Fails only when the system refuses its resources (or libcurl cannot be loaded: the first agent
// loads it, so make it off the main thread).
std::expected<std::shared_ptr<HttpAgent>, std::string> new_http_agent(AgentLimits limits = {});

// What a request cancelled by AgentCall::cancel answers.
inline constexpr std::string_view request_cancelled_text = "the request was cancelled";

// One request of the agent, from its sending to the end of its body. Each method is awaited by
// one task at a time.
class AgentCall {
 public:
  AgentCall(const HttpAgent& agent, AgentRequest request);
  ~AgentCall();
  AgentCall(const AgentCall&) = delete;
  AgentCall& operator=(const AgentCall&) = delete;

  // Sends the request, follows its redirects, and resolves with the head of the final response.
  asio::awaitable<std::expected<AgentHead, std::string>> send();
  // The same, for a caller that is no task: `done` gets the head on the agent's strand, so the
  // answer takes no detour through another thread.
  void send(std::function<void(std::expected<AgentHead, std::string>)> done);
  // After start(), instead of send(): the final answer when it is there already (a failure, or
  // a head whose whole body came with it), taken at once on the caller's thread; nothing when it
  // is not there yet or a cancel was asked for, and send() is then the way to it.
  std::optional<std::expected<AgentHead, std::string>> head_if_there();
  // Sends the request now, without waiting for the head: a later send() answers it, so the
  // network works while the caller gets round to asking (and a streamed body's bytes go out as
  // they come). A cancel before that send() makes it answer request_cancelled_text.
  void start();
  // The next piece of the body as the server coded it (content codings are the caller's to
  // undo) and the transport delivered it (at most about 2.5 MiB); nothing at the end; or why
  // the body broke off. The transfer stays paused between
  // reads, so a body holds about one piece in memory whatever its size.
  asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, std::string>> next_chunk();
  // From any thread: a send or read under way, and every later one, answers request_cancelled_text.
  void cancel();

 private:
  std::shared_ptr<net_detail::CallState> state_;
};

}  // namespace shell
