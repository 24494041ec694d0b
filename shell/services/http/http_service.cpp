// The page fetch service "http": network requests that pages make natively, within the
// addresses that the permission gate hands each call (scoped_url.hpp). A request is a resource
// made and sent by fetch (as it takes the body, when that is still coming from the page, so
// that both transfers overlap) and answered by fetch_send; its answer carries the response
// head and a body resource, which the page pulls a piece at a time with fetch_read_body, and
// a small body that came with the head besides. All of it runs on the
// agent of shell/net, one per service, so connections are reused between requests.
#include "shell/core/bytes/bulk.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/core/calls/stream.hpp"
#include "shell/net/body_decoder.hpp"
#include "shell/net/http_agent.hpp"
#include "shell/services/http/http_service.hpp"
#include "shell/services/http/scoped_url.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace shell {
namespace {

using http::ScopedUrl;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A request method: any token, the six that HTTP names in any case made upper case.
struct Method {
  std::string name;
  static std::expected<Method, std::string> from_argument(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a method name (a string)"));
    auto name = v.get<std::string>();
    if (!is_token(name)) return std::unexpected("\"" + name + "\" is not a valid method name");
    for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
      if (lower(name) == lower(known)) name = known;
    return Method{std::move(name)};
  }
};

// One request header, [name, value]. The framing headers belong to the transport.
struct Header {
  std::string name;
  std::string value;
  static std::expected<Header, std::string> from_argument(const nlohmann::json& v) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string())
      return std::unexpected(invalid_type_reason(v, "a header (a pair of strings, name and value)"));
    Header h{v[0].get<std::string>(), v[1].get<std::string>()};
    if (!is_token(h.name)) return std::unexpected("\"" + h.name + "\" is not a valid header name");
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected("the value of the header " + h.name + " holds a line break or a NUL byte");
    const auto key = lower(h.name);
    if (key == "host" || key == "content-length" || key == "transfer-encoding" || key == "connection")
      return std::unexpected("the header " + h.name + " is set by the transport and cannot be given");
    // Leading and trailing blanks are not part of a value.
    const auto first = h.value.find_first_not_of(" \t");
    h.value = first == std::string::npos ? std::string() : h.value.substr(first, h.value.find_last_not_of(" \t") - first + 1);
    return h;
  }
};

struct FetchArgs {
  Method method;
  ScopedUrl url;
  std::optional<std::vector<Header>> headers;
  std::optional<ByteUpload> data;
  std::optional<std::uint32_t> max_redirections;
  std::optional<std::int64_t> connect_timeout;
  std::optional<ScopedUrl> proxy;
  static constexpr auto fields() {
    return std::tuple{field("method", &FetchArgs::method),
                      field("url", &FetchArgs::url),
                      field("headers", &FetchArgs::headers),
                      field("data", &FetchArgs::data),
                      field("maxRedirections", &FetchArgs::max_redirections),
                      field("connectTimeout", &FetchArgs::connect_timeout),
                      field("proxy", &FetchArgs::proxy)};
  }
};

// A request made and not yet answered. `waiting`: its share of what its document may have
// waiting, given back once it is answered or cancelled.
struct FetchRequest {
  static constexpr std::string_view resource_kind = "request";
  FetchRequest(std::shared_ptr<AgentCall> c, bool decodes, DocumentQuota::Share waiting)
      : call_(std::move(c)), decodes_(decodes), waiting_(std::move(waiting)) {}
  // Whether the service undoes the response's codings (the page asked for none of its own).
  bool decodes() const { return decodes_; }

  // The call, once: null when it was sent already.
  std::shared_ptr<AgentCall> take_for_send() {
    std::lock_guard lock(mutex_);
    if (sent_) return nullptr;
    sent_ = true;
    return call_;
  }
  // The request has been answered: from now on its body (if any) is no longer the request's.
  void answered() {
    std::lock_guard lock(mutex_);
    call_.reset();
    waiting_.let_go();
  }
  void cancel() {
    std::shared_ptr<AgentCall> call;
    {
      std::lock_guard lock(mutex_);
      call = call_;
      waiting_.let_go();
    }
    if (call) call->cancel();
  }
  void close() { cancel(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<AgentCall> call_;
  const bool decodes_;
  bool sent_ = false;
  DocumentQuota::Share waiting_;
};

// Room for a piece of the body (each at most about 2.5 MiB) read ahead of the page.
constexpr std::size_t body_bound = std::size_t{4} << 20;
// What a decoded body is cut into: a read answers at most this much of it.
constexpr std::size_t decoded_piece_size = std::size_t{1} << 20;

// The codings the service undoes, asked for when the page names none of its own.
constexpr std::string_view accepted_codings = "gzip, deflate, br";

// A response body that the page pulls.
struct FetchBody {
  static constexpr std::string_view resource_kind = "response body";
  FetchBody(std::shared_ptr<AgentCall> c, std::string u) : call(std::move(c)), url(std::move(u)) {}
  PageStream stream{body_bound};
  std::shared_ptr<AgentCall> call;
  std::string url;
  // The response's content codings, undone as the page reads; none when it asked for its own.
  std::optional<BodyDecoder> decoder;
  void close() {
    stream.cancel();
    call->cancel();
  }
};

struct RequestArgs {
  Resource<FetchRequest> rid;
  static constexpr auto fields() { return std::tuple{field("rid", &RequestArgs::rid)}; }
};
struct BodyArgs {
  Resource<FetchBody> rid;
  static constexpr auto fields() { return std::tuple{field("rid", &BodyArgs::rid)}; }
};

class HttpService final : public Service {
 public:
  HttpService();
  std::span<const CommandRow> commands() const override;

  // The agent, made on first use (which loads the HTTP library: off the main thread).
  std::expected<std::shared_ptr<HttpAgent>, std::string> agent() {
    std::lock_guard lock(mutex_);
    if (!agent_) {
      auto made = new_http_agent();
      if (!made) return std::unexpected(std::move(made.error()));
      agent_ = std::move(*made);
    }
    return agent_;
  }
  // The agent when it is made already; never makes it.
  std::shared_ptr<HttpAgent> agent_if_made() {
    std::lock_guard lock(mutex_);
    return agent_;
  }

  // A share of what the calling document may have waiting, for a request that holds `bytes`
  // (its message, and the first piece of its body until the server reads it); the refusal when
  // the document has that much waiting.
  std::expected<DocumentQuota::Share, std::string> waiting_share(const PageCall& call, std::uint64_t bytes) {
    auto share = waiting_->take(document_of(call), bytes);
    if (share) return std::move(*share);
    const auto& r = share.error();
    if (r.kind == DocumentQuota::Refusal::Kind::items)
      return std::unexpected("this page has " + std::to_string(r.held.items) +
                             " requests waiting for their answer, the most it may have; await some of them "
                             "before making more");
    return std::unexpected("the requests of this page that wait for their answer hold " +
                           std::to_string(r.held.bytes) + " bytes, and this one's " + std::to_string(bytes) +
                           " more would pass the " + std::to_string(r.limits.bytes) +
                           " bytes that may wait; await some of them before making more");
  }

 private:
  std::shared_ptr<DocumentQuota> waiting_ = DocumentQuota::make({max_requests_waiting, max_request_bytes_waiting});
  std::mutex mutex_;
  std::shared_ptr<HttpAgent> agent_;
};

// The request's checks: the refusal, or nothing.
std::optional<std::string> refusal_of(const FetchArgs& a) {
  const std::string& method = a.method.name;
  if (a.data && (method == "GET" || method == "HEAD")) return "a " + method + " request cannot have a body";
  if (a.connect_timeout && *a.connect_timeout < 0)
    return "connectTimeout must not be negative, was " + std::to_string(*a.connect_timeout);
  return std::nullopt;
}

// The request as the agent takes it, its body aside, and whether the service decodes its response.
struct Prepared {
  AgentRequest request;
  bool decodes = false;
};

Prepared request_of(FetchArgs& a) {
  Prepared p;
  AgentRequest& request = p.request;
  request.method = a.method.name;
  request.url = std::move(a.url.url);
  for (auto& h : a.headers.value_or(std::vector<Header>{})) request.headers.emplace_back(std::move(h.name), std::move(h.value));
  if (a.max_redirections) request.max_redirections = *a.max_redirections;
  if (a.connect_timeout) request.connect_timeout_ms = static_cast<std::uint64_t>(*a.connect_timeout);
  if (a.proxy) request.proxy = std::move(a.proxy->url);
  request.check_redirect = [scope = a.url.scope](const Url& next) { return scope->refusal(next); };
  // A small body that is all there with the head comes with it: a read less for the page.
  request.whole_body_limit = inline_bytes_limit;
  // Codings that the service undoes, unless the page asked for its own and takes the body as coded.
  p.decodes = std::ranges::none_of(request.headers, [](const auto& h) { return lower(h.first) == "accept-encoding"; });
  if (p.decodes) request.headers.emplace_back("Accept-Encoding", std::string(accepted_codings));
  return p;
}

// The agent, unless the request is refused first.
std::expected<std::shared_ptr<HttpAgent>, std::string> agent_for(HttpService& service, const FetchArgs& a) {
  if (auto refusal = refusal_of(a)) return std::unexpected(std::move(*refusal));
  return service.agent();
}

CommandResult request_resource(PageCall& call, std::shared_ptr<AgentCall> request_call, bool decodes,
                               DocumentQuota::Share waiting) {
  return nlohmann::json(
      add_resource(call, std::make_shared<FetchRequest>(std::move(request_call), decodes, std::move(waiting))));
}

// A request without a body waits for nothing: once the agent is made, it is made and started
// where the call comes in, without a task's two hops between threads.
CommandResult start_without_body(const std::shared_ptr<HttpAgent>& agent, PageCall& call, FetchArgs& a,
                                 DocumentQuota::Share waiting) {
  auto prepared = request_of(a);
  auto request_call = std::make_shared<AgentCall>(*agent, std::move(prepared.request));
  request_call->start();
  return request_resource(call, std::move(request_call), prepared.decodes, std::move(waiting));
}

CommandResult http_fetch_without_body(HttpService& service, PageCall& call, FetchArgs& a) {
  auto agent = agent_for(service, a);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto waiting = service.waiting_share(call, call.message_bytes);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  return start_without_body(*agent, call, a, std::move(*waiting));
}

// Resumes the task once `body` takes another piece (StreamedBody::when_room).
asio::awaitable<void> room_in(StreamedBody& body) {
  // Named, taking the body by reference from this frame: see run_blocking.
  auto initiation = [&body](auto handler) {
    body.when_room([resume = task_detail::Resumer(std::move(handler))]() mutable { resume(); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

// The request goes out at once, so that the network works while the page asks for the answer
// with fetch_send. A small body that came whole is sent as it is (and again on a 307 or 308); a
// larger one goes out as it comes, the page's next piece taken only once the server has read
// enough of the ones before.
asio::awaitable<CommandResult> http_fetch(HttpService& service, PageCall& call, FetchArgs& a) {
  if (!refusal_of(a) && !service.agent_if_made()) {
    // The first request loads the HTTP library, which holds its thread: not the I/O thread's.
    auto making = run_blocking([&service] { return service.agent(); });
    (void)co_await std::move(making);
  }
  if (!a.data) co_return http_fetch_without_body(service, call, a);
  auto agent = agent_for(service, a);
  if (!agent) {
    // The page's further pieces are dropped, and its transfer ends with the refusal.
    a.data->stop();
    co_return std::unexpected(std::move(agent.error()));
  }
  // Its first piece waits with it for a connection: counted before it is taken.
  auto waiting =
      service.waiting_share(call, call.message_bytes + std::min<std::uint64_t>(a.data->size(), bulk_piece_size));
  if (!waiting) {
    a.data->stop();
    co_return std::unexpected(std::move(waiting.error()));
  }
  auto prepared = request_of(a);
  AgentRequest& request = prepared.request;
  std::vector<std::uint8_t> first;
  {
    auto taking = a.data->next();
    auto piece = co_await std::move(taking);
    if (!piece) co_return std::unexpected("the body could not be received: " + piece.error());
    first = std::move(*piece);
  }
  const bool streamed = first.size() < a.data->size() || a.data->size() > max_resend_body;
  if (streamed) {
    request.streamed_body = std::make_shared<StreamedBody>(a.data->size());
    request.streamed_body->add(std::move(first));
  } else {
    request.body = std::make_shared<const std::vector<std::uint8_t>>(std::move(first));
  }
  auto body = request.streamed_body;
  auto request_call = std::make_shared<AgentCall>(**agent, std::move(request));
  request_call->start();
  if (streamed) {
    // The page going away while its body waits for room (a server that never reads) ends the
    // request: nothing else would end the wait.
    auto gone = cancellation_of(call).on_cancel([body, request_call] {
      body->close();
      request_call->cancel();
    });
    for (;;) {
      {
        auto room = room_in(*body);
        co_await std::move(room);
      }
      // The transport reads the body: what it holds from now on is within its window.
      waiting->let_go_bytes();
      if (body->closed()) {
        // The request ended (answered, failed or cancelled): fetch_send tells how.
        a.data->stop();
        break;
      }
      auto taking = a.data->next();
      auto piece = co_await std::move(taking);
      if (!piece) {
        // The request goes no further: its body is never reported complete.
        body->fail(piece.error());
        request_call->cancel();
        co_return std::unexpected("the body could not be received: " + piece.error());
      }
      if (piece->empty()) break;
      body->add(std::move(*piece));
    }
  }
  co_return request_resource(call, std::move(request_call), prepared.decodes, std::move(*waiting));
}

// fetch's row: a request without a body is answered on the spot once the agent is made; the
// first one, which loads the HTTP library, and one with a body (which may still be coming)
// by the task above.
void run_fetch(Service& service, std::string_view command, PageCall&& call) {
  using namespace service_detail;
  PendingAnswer answer(call.responder, operation_name(service.name(), command));
  std::optional<FetchArgs> args;
  // Large arguments are read by the task, on the blocking pool.
  if (!arguments_larger_than(call.arguments, large_arguments) && !read_if_unread(args, call, command, answer)) return;
  if (args && !args->data && static_cast<HttpService&>(service).agent_if_made())
    return run_here<&http_fetch_without_body>(service, call, *args, answer);
  try {
    start_io_task(read_and_run_task<&http_fetch>(service.weak_from_this().lock(), &service, std::string(command),
                                                  std::move(call), std::move(args), std::move(answer)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The task could not be started: its answer went with it, answered.
  }
}

// Pushes `bytes` into the body's stream, waiting for room: false once the stream takes no more.
asio::awaitable<bool> push_piece(FetchBody& body, std::vector<std::uint8_t> bytes) {
  Reply piece = Bytes{std::move(bytes)};
  auto pushing = body.stream.push(std::move(piece));
  co_return co_await std::move(pushing);
}

// Reads the body from the network (or from `whole`, when it came with the head) into the
// stream, decoded a piece at a time as the page takes the pieces before.
asio::awaitable<void> produce_body(std::shared_ptr<FetchBody> body, std::optional<std::vector<std::uint8_t>> whole) {
  for (bool at_end = false; !at_end;) {
    std::vector<std::uint8_t> coded;
    if (whole) {
      coded = std::move(*whole);
      at_end = true;
    } else {
      auto reading = body->call->next_chunk();
      auto chunk = co_await std::move(reading);
      if (!chunk) {
        if (!body->stream.cancelled()) body->stream.fail(std::move(chunk.error()));
        co_return;
      }
      if (*chunk) coded = std::move(**chunk);
      else at_end = true;
    }
    if (!body->decoder) {
      if (!coded.empty() && !co_await push_piece(*body, std::move(coded))) co_return;
      continue;
    }
    body->decoder->feed(std::move(coded));
    if (at_end) body->decoder->finish();
    for (;;) {
      auto decoded = body->decoder->next(decoded_piece_size);
      if (!decoded) {
        body->stream.fail("error reading the body of " + body->url + ": " + decoded.error());
        body->call->cancel();
        co_return;
      }
      if (decoded->empty()) break;
      if (!co_await push_piece(*body, std::move(*decoded))) co_return;
    }
  }
  body->stream.end();
}

// The Content-Encoding values of a response head.
std::vector<std::string> codings_of(const AgentHead& head) {
  std::vector<std::string> values;
  for (const auto& [name, value] : head.headers)
    if (lower(name) == "content-encoding") values.push_back(value);
  return values;
}

// The answer to fetch_send once the head is there: the body resource, and the body itself when
// it came whole with the head and needs no decoding.
CommandResult answer_of_head(const AppHandle& app, const DocumentKey& document, std::shared_ptr<AgentCall> request_call,
                             bool decodes, std::expected<AgentHead, std::string> head) {
  if (!head) return std::unexpected(std::move(head.error()));
  auto body = std::make_shared<FetchBody>(std::move(request_call), head->url);
  std::optional<std::string> refused;
  if (decodes) {
    auto decoder = BodyDecoder::for_codings(codings_of(*head));
    if (!decoder) refused = "error reading the body of " + head->url + ": " + decoder.error();
    else body->decoder = std::move(*decoder);
  }
  const ResourceId body_id = app->resources->add(document, body);
  std::optional<std::string> whole;
  if (refused) {
    body->stream.fail(std::move(*refused));
    body->call->cancel();
  } else if (head->body && !body->decoder) {
    // The body resource still answers reads: the same bytes, then the end.
    whole = encode_base64(*head->body);
    if (!head->body->empty()) body->stream.try_push(Bytes{std::move(*head->body)});
    body->stream.end();
  } else {
    // Decoding, however small the coded body, is the task's: it may inflate to any size.
    start_detached_task(produce_body(body, std::move(head->body)));
  }
  nlohmann::json headers = nlohmann::json::array();
  for (auto& [name, value] : head->headers) headers.push_back({std::move(name), std::move(value)});
  nlohmann::json answer{{"status", head->status},     {"statusText", std::move(head->status_text)},
                        {"url", std::move(head->url)}, {"redirected", head->redirected},
                        {"headers", std::move(headers)}, {"rid", body_id}};
  if (whole) answer["body"] = std::move(*whole);
  return answer;
}

// The answer to fetch_send. The request was marked answered first, so that closing its resource
// no longer cancels the call.
CommandResult answer_of_send(const AppHandle& app, const DocumentKey& document, ResourceId id,
                             std::shared_ptr<AgentCall> request_call, bool decodes,
                             std::expected<AgentHead, std::string> head) {
  if (!app) return std::unexpected(std::string("the application is gone"));
  app->resources->close(document, id);
  return answer_of_head(app, document, std::move(request_call), decodes, std::move(head));
}

// Runs where the call comes in: a head that is there already is answered at once, one that is
// not is waited for on the agent's strand, where it arrives. No task of its own, which would
// cost a hop between threads each way.
void http_fetch_send(PageCall& call, const RequestArgs& a, PendingAnswer answer) {
  auto request_call = a.rid->take_for_send();
  if (!request_call) return answer(std::unexpected("the request " + std::to_string(a.rid.id) + " was sent already"));
  const bool decodes = a.rid->decodes();
  if (auto head = request_call->head_if_there()) {
    a.rid->answered();
    return answer(answer_of_send(call.app, document_of(call), a.rid.id, std::move(request_call), decodes, std::move(*head)));
  }
  auto pending = std::make_shared<PendingAnswer>(std::move(answer));
  request_call->send([app = call.app, document = document_of(call), request = a.rid.object, id = a.rid.id,
                      request_call, decodes, pending](std::expected<AgentHead, std::string> head) mutable {
    request->answered();
    (*pending)(answer_of_send(app, document, id, std::move(request_call), decodes, std::move(head)));
  });
}

CommandResult http_fetch_cancel(PageCall&, const RequestArgs& a) {
  a.rid->cancel();
  return nullptr;
}

void http_fetch_read_body(PageCall&, const BodyArgs& a, PendingAnswer answer) { a.rid->stream.read(std::move(answer)); }

// Lets go of the body, which closes it: the transfer ends and its connection with it.
CommandResult http_fetch_cancel_body(PageCall& call, const BodyArgs& a) {
  if (call.app) call.app->resources->close(document_of(call), a.rid.id);
  return nullptr;
}

constexpr CommandRow fetch_row() {
  CommandRow row = command<&http_fetch>("fetch", RunsOn::io_thread, {.by_hand = true});
  row.run = &run_fetch;
  return row;
}

constexpr CommandRow rows[] = {
    fetch_row(),
    command<&http_fetch_cancel>("fetch_cancel", {.internal = true}),
    command<&http_fetch_cancel_body>("fetch_cancel_body", {.internal = true}),
    // Hands the page's read to the body's stream, which answers when a piece is there.
    command<&http_fetch_read_body>("fetch_read_body", {.internal = true}),
    // Waits on the agent's strand, not as a task.
    command<&http_fetch_send>("fetch_send", {.internal = true}),
};

HttpService::HttpService() : Service("http") {}
std::span<const CommandRow> HttpService::commands() const { return rows; }

}  // namespace

std::shared_ptr<Service> make_http_service() { return std::make_shared<HttpService>(); }

}  // namespace shell
