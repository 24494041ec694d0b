#include "shell/gtk/bytes_scheme.hpp"

#include "shell/core/bytes/bulk.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_call.hpp"
#include "shell/core/platform/schemes.hpp"
#include "shell/core/lifetime/task_runner.hpp"
#include "shell/gtk/gtk_webview.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace shell {
namespace {

// --- A GInputStream over one piece of a ByteSource ---
//
// The web engine reads a response with read_async on the main thread, and hands each read to
// the page's process as one message. A read that finds no bytes yet waits until the source says
// there are: the loop goes on.

// The most that one read gives the engine. Its messages carry up to about 4 KiB inline; a
// larger one travels through shared memory made for it alone, which costs the main thread
// three to four times as much per byte (measured with WebKitGTK 2.50).
constexpr gsize engine_chunk = 4000;

struct SourceState {
  std::shared_ptr<ByteSource> source;
  std::shared_ptr<TicketTable> tickets;
  std::string ticket;
  DocumentKey owner;
  std::uint64_t length = 0;  // the most this piece gives
  std::uint64_t given = 0;
  GTask* pending = nullptr;  // the read in progress
  std::uint8_t* buffer = nullptr;
  gsize count = 0;
  GCancellable* cancellable = nullptr;
  gulong cancel_handler = 0;
  bool done = false;  // ended, failed or given up: the source needs no cancel
};

struct ShellSourceStream {
  GInputStream parent;
  SourceState* state;
};
struct ShellSourceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(ShellSourceStream, shell_source_stream, G_TYPE_INPUT_STREAM)

// A weak reference to a stream, for notices that may come after the stream is gone.
std::shared_ptr<GWeakRef> weak_stream(ShellSourceStream* self) {
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    delete w;
  });
  g_weak_ref_init(weak.get(), self);
  return weak;
}

template <class F>
void with_stream(const std::shared_ptr<GWeakRef>& weak, F f) {
  if (auto* object = g_weak_ref_get(weak.get())) {
    f(reinterpret_cast<ShellSourceStream*>(object));
    g_object_unref(object);
  }
}

// The piece ends before its end: the transfer is over, and a producer learns of it.
void give_up(SourceState* st) {
  if (st->done) return;
  st->done = true;
  st->source->cancel();
  st->tickets->give_up(st->ticket);
}

void finish_read(ShellSourceStream* self, gssize size, GError* error) {
  auto* st = self->state;
  GTask* task = std::exchange(st->pending, nullptr);
  if (!task) {
    if (error) g_error_free(error);
    return;
  }
  if (st->cancel_handler) g_cancellable_disconnect(st->cancellable, std::exchange(st->cancel_handler, 0));
  g_clear_object(&st->cancellable);
  if (error) g_task_return_error(task, error);
  else g_task_return_int(task, size);
  g_object_unref(task);
}

void try_read(ShellSourceStream* self) {
  auto* st = self->state;
  if (!st->pending) return;
  if (st->given == st->length) {
    // The piece is full; the ticket serves the next one.
    st->done = true;
    st->tickets->piece_sent(st->ticket, st->given, false);
    return finish_read(self, 0, nullptr);
  }
  const gsize room = gsize(std::min<std::uint64_t>({st->count, engine_chunk, st->length - st->given}));
  const auto read = st->source->read({st->buffer, room});
  switch (read.state) {
    case ByteSource::State::bytes:
      st->given += read.size;
      return finish_read(self, gssize(read.size), nullptr);
    case ByteSource::State::end:
      st->done = true;
      st->tickets->piece_sent(st->ticket, st->given, true);
      return finish_read(self, 0, nullptr);
    case ByteSource::State::failed: {
      st->done = true;
      const std::string reason = st->source->failure();
      st->tickets->give_up(st->ticket);
      // The engine tells the page only that the load failed: the page asks for the reason.
      st->tickets->keep_failure(st->ticket, st->owner, reason);
      return finish_read(self, -1, g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", reason.c_str()));
    }
    case ByteSource::State::later:
      // From the producer's thread; the read goes on on the main thread.
      st->source->when_readable([weak = weak_stream(self)] {
        (void)post_to_main([weak] { with_stream(weak, try_read); });
      });
      return;
  }
}

void on_cancelled(GCancellable*, gpointer data) {
  // Inside the cancellable's own signal, which must not be disconnected here: later.
  (void)post_to_main([weak = *static_cast<std::shared_ptr<GWeakRef>*>(data)] {
    with_stream(weak, [](ShellSourceStream* self) {
      give_up(self->state);
      finish_read(self, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the transfer was cancelled"));
    });
  });
}

void stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                       GAsyncReadyCallback callback, gpointer data) {
  auto* self = reinterpret_cast<ShellSourceStream*>(stream);
  auto* st = self->state;
  GTask* task = g_task_new(stream, cancellable, callback, data);
  GError* error = nullptr;
  if (g_cancellable_set_error_if_cancelled(cancellable, &error)) {
    give_up(st);
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  st->pending = task;
  st->buffer = static_cast<std::uint8_t*>(buffer);
  st->count = count;
  if (cancellable) {
    st->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    st->cancel_handler = g_cancellable_connect(
        cancellable, G_CALLBACK(on_cancelled), new std::shared_ptr<GWeakRef>(weak_stream(self)),
        [](gpointer d) { delete static_cast<std::shared_ptr<GWeakRef>*>(d); });
  }
  try_read(self);
}

gssize stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Only the engine reads these streams, and it reads asynchronously; a read that would have to
// wait says so.
gssize stream_read(GInputStream*, void*, gsize, GCancellable*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "the bytes are read asynchronously only");
  return -1;
}

// Closed before its end (the page went, or gave up the transfer): the producer learns of it.
gboolean stream_close(GInputStream* stream, GCancellable*, GError**) {
  give_up(reinterpret_cast<ShellSourceStream*>(stream)->state);
  return TRUE;
}

void stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<ShellSourceStream*>(object);
  give_up(self->state);
  delete self->state;
  G_OBJECT_CLASS(shell_source_stream_parent_class)->finalize(object);
}

void shell_source_stream_class_init(ShellSourceStreamClass* klass) {
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = stream_read;
  input->read_async = stream_read_async;
  input->read_finish = stream_read_finish;
  input->close_fn = stream_close;
  G_OBJECT_CLASS(klass)->finalize = stream_finalize;
}

void shell_source_stream_init(ShellSourceStream* self) { self->state = new SourceState; }

// --- Responses ---

using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

RequestRef hold(WebKitURISchemeRequest* request) {
  return RequestRef(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), [](WebKitURISchemeRequest* r) { g_object_unref(r); });
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, const char* type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Any page's relay may fetch: the ticket admits the request, not its origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The relay reads the bytes into a buffer of this size as they come.
  if (length >= 0) soup_message_headers_set_content_length(headers, length);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond_json(WebKitURISchemeRequest* request, const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, gint64(text.size()), "application/json");
}

// An answer as the relay reads it: [ok,<value>].
void answer(WebKitURISchemeRequest* request, bool ok, const std::string& json) {
  respond_json(request, (ok ? "[true," : "[false,") + json + "]");
}

void refuse(WebKitURISchemeRequest* request, const std::string& reason) { answer(request, false, json_text(reason)); }

// The next piece of answered bytes.
void answer_piece(WebKitURISchemeRequest* request, const TicketTable::Piece& piece,
                  std::shared_ptr<TicketTable> tickets, std::string ticket, DocumentKey owner) {
  auto* stream = static_cast<ShellSourceStream*>(g_object_new(shell_source_stream_get_type(), nullptr));
  auto& st = *stream->state;
  st.source = std::get<std::shared_ptr<ByteSource>>(piece.bytes);
  st.tickets = std::move(tickets);
  st.ticket = std::move(ticket);
  st.owner = std::move(owner);
  st.length = piece.length;
  finish(request, G_INPUT_STREAM(stream), piece.exact ? gint64(piece.length) : -1, "application/octet-stream");
}

// --- Bytes sent by a page ---

// Worker thread: one piece of the bytes, into the parts where it belongs.
std::expected<void, std::string> read_piece(GInputStream* body, IncomingBytes& incoming) {
  for (;;) {
    auto space = incoming.space();
    std::uint8_t more = 0;
    GError* error = nullptr;
    const gssize n = !body ? 0
                     : space.empty() ? g_input_stream_read(body, &more, 1, nullptr, &error)
                                     : g_input_stream_read(body, space.data(), space.size(), nullptr, &error);
    if (n < 0) {
      std::string reason = "the bytes sent could not be read: " + std::string(error->message);
      g_error_free(error);
      return std::unexpected(std::move(reason));
    }
    if (n == 0) return {};
    if (space.empty())
      return std::unexpected("the page sent more than the " + std::to_string(incoming.total()) + " bytes it announced");
    incoming.filled(std::size_t(n));
  }
}

// The call's reply (shell/core/calls/bridge.hpp) goes back as the response to the request that
// brought its last bytes.
Responder reply_by_response(const RequestRef& request) {
  return [request](bool, std::string text) {
    (void)run_on_main([request, text = std::move(text)] { respond_json(request.get(), text); });
  };
}

// No memory for what came: the piece fails as a read does, and the application goes on.
template <class F>
auto read_guarded(F read) -> decltype(read()) {
  try {
    return read();
  } catch (...) {
    return std::unexpected(std::string("the bytes sent could not be taken: ") + out_of_memory_text);
  }
}

struct Upload {
  RequestRef request;
  GInputStream* body = nullptr;
  std::shared_ptr<IncomingBytes> incoming;
  std::shared_ptr<TicketTable> tickets;
  std::string ticket;
  std::expected<void, std::string> read;
};

// The piece is read on the task runner, never on the main thread; once the bytes are whole,
// the call starts on the main thread.
void receive(WebKitURISchemeRequest* request, std::shared_ptr<Upload> upload) {
  upload->request = hold(request);
  upload->body = webkit_uri_scheme_request_get_http_body(request);
  asio::post(task_executor(), [upload] {
    upload->read = read_guarded([&] { return read_piece(upload->body, *upload->incoming); });
    (void)post_to_main([upload] {
      // The body belongs to the engine, which lives on the main thread.
      g_clear_object(&upload->body);
      auto& tickets = *upload->tickets;
      if (!upload->read) {
        tickets.give_up(upload->ticket);
        return refuse(upload->request.get(), upload->read.error());
      }
      auto call = tickets.piece_received(upload->ticket);
      if (!call) return respond_json(upload->request.get(), std::string(more_bytes_reply));
      call->start(upload->incoming->take_parts(), reply_by_response(upload->request));
    });
  });
}

// Bytes that a running call takes as they come: one piece, handed over once read; the
// request is answered when the call has taken it, or with the call's answer.
std::expected<std::vector<std::uint8_t>, std::string> read_upload_piece(GInputStream* body, std::uint64_t left) {
  std::vector<std::uint8_t> piece(std::size_t(std::min<std::uint64_t>(left, sent_piece_size)));
  std::size_t got = 0;
  for (;;) {
    std::uint8_t more = 0;
    const bool full = got == piece.size();
    GError* error = nullptr;
    const gssize n = !body ? 0
                     : full ? g_input_stream_read(body, &more, 1, nullptr, &error)
                            : g_input_stream_read(body, piece.data() + got, piece.size() - got, nullptr, &error);
    if (n < 0) {
      std::string reason = "the bytes sent could not be read: " + std::string(error->message);
      g_error_free(error);
      return std::unexpected(std::move(reason));
    }
    if (n == 0) break;
    if (full)
      return std::unexpected(left > sent_piece_size
                                 ? "the page sent a piece of more than " + std::to_string(sent_piece_size) + " bytes"
                                 : "the page sent more than the bytes it announced");
    got += std::size_t(n);
  }
  piece.resize(got);
  return piece;
}

// Task runner: reads one piece of a running call's bytes and hands it over.
void receive_upload_piece(const RequestRef& held, GInputStream* body, std::shared_ptr<UploadChannel> channel,
                          std::shared_ptr<TicketTable> tickets, std::string ticket, std::uint64_t left,
                          ByteBudget::Lease lease) {
  auto piece = read_guarded([&] { return read_upload_piece(body, left); });
  // The body belongs to the engine, which lives on the main thread.
  (void)post_to_main([body]() mutable { g_clear_object(&body); });
  if (!piece) {
    channel->fail(piece.error());
    tickets->give_up(ticket);
    (void)run_on_main([held, reason = piece.error()] { refuse(held.get(), reason); });
    return;
  }
  channel->offer(
      std::move(*piece),
      [held, tickets, ticket](std::string reply) {
        (void)run_on_main([held, tickets, ticket, reply = std::move(reply)] {
          // The ticket takes the next piece before the page learns that it may send it.
          if (reply == more_bytes_reply) tickets->piece_received(ticket);
          else tickets->give_up(ticket);
          respond_json(held.get(), reply);
        });
      },
      std::move(lease));
}

void receive_upload(WebKitURISchemeRequest* request, std::shared_ptr<UploadChannel> channel,
                    std::shared_ptr<TicketTable> tickets, std::string ticket, const DocumentKey& owner) {
  auto held = hold(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  const std::uint64_t left = channel->size() - channel->received();
  // The piece's memory is taken once it has room in the budget: until then the page waits for
  // this request's response.
  auto budget = tickets->budget();
  budget->reserve(owner, std::min<std::uint64_t>(left, sent_piece_size), [held, body, channel = std::move(channel),
                                                                          tickets = std::move(tickets),
                                                                          ticket = std::move(ticket), left](
                                                                             std::optional<ByteBudget::Lease> lease) mutable {
    if (!lease) {
      // The page went meanwhile: its tickets went with it.
      channel->fail("the bytes stopped coming before they were complete");
      (void)post_to_main([held, body]() mutable {
        g_clear_object(&body);
        refuse(held.get(), "the page went before its bytes were taken");
      });
      return;
    }
    asio::post(task_executor(), [held, body, channel = std::move(channel), tickets = std::move(tickets),
                                 ticket = std::move(ticket), left, lease = std::move(*lease)]() mutable {
      receive_upload_piece(held, body, std::move(channel), std::move(tickets), std::move(ticket), left,
                           std::move(lease));
    });
  });
}

// --- The scheme ---

struct Address {
  std::string ticket;
  std::string document;
  bool failure = false;  // the reason why the ticket's bytes broke off
};

// "bytes://localhost/<ticket>?doc=<token>[&failure]"
std::optional<Address> read_address(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<Address> address;
  const char* path = g_uri_get_path(parsed);
  const char* query = g_uri_get_query(parsed);
  GHashTable* params = query ? g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr) : nullptr;
  const char* doc = params ? static_cast<const char*>(g_hash_table_lookup(params, "doc")) : nullptr;
  if (path && path[0] == '/' && path[1] && doc)
    address = Address{path + 1, doc, params && g_hash_table_contains(params, "failure")};
  if (params) g_hash_table_unref(params);
  g_uri_unref(parsed);
  return address;
}

void serve(WebKitURISchemeRequest* request, const AppHandle& app) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* webview = webview_label_of(webkit_uri_scheme_request_get_web_view(request));
  auto address = read_address(uri);
  if (!webview || !address) return refuse(request, std::string("no bytes are served at ") + uri);
  const DocumentKey asker{webview, address->document};
  const auto& tickets = app->tickets;
  if (address->failure) {
    // None kept: the transfer failed for a reason of the engine's own.
    auto reason = tickets->take_failure(address->ticket, asker);
    return reason ? refuse(request, *reason) : answer(request, false, "null");
  }
  auto piece = tickets->take_piece(address->ticket, asker);
  if (!piece) return refuse(request, piece.error());
  const bool sent = g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0;
  if (std::holds_alternative<std::shared_ptr<ByteSource>>(piece->bytes)) {
    if (!sent) return answer_piece(request, *piece, tickets, address->ticket, asker);
    tickets->give_up(address->ticket);
    return refuse(request, "the bytes of command `" + piece->command + "` are fetched, not sent");
  }
  if (!sent) {
    tickets->give_up(address->ticket);
    return refuse(request, "command `" + piece->command + "` waits for bytes to be sent, not fetched");
  }
  if (auto* channel = std::get_if<std::shared_ptr<UploadChannel>>(&piece->bytes))
    return receive_upload(request, *channel, tickets, address->ticket, asker);
  auto upload = std::make_shared<Upload>();
  upload->incoming = std::get<std::shared_ptr<IncomingBytes>>(piece->bytes);
  upload->tickets = tickets;
  upload->ticket = address->ticket;
  receive(request, std::move(upload));
}

void serve_bytes(WebKitURISchemeRequest* request, gpointer data) {
  try {
    serve(request, *static_cast<AppHandle*>(data));
  } catch (...) {
    // Nothing leaves for the event loop: the request fails, and its page learns why.
    try {
      refuse(request, std::string("the bytes could not be served: ") + out_of_memory_text);
    } catch (...) {
    }
  }
}

}  // namespace

void register_bytes_scheme(WebKitWebContext* context, const AppHandle& app) {
  webkit_web_context_register_uri_scheme(context, bytes_scheme, serve_bytes, new AppHandle(app),
                                         [](gpointer data) { delete static_cast<AppHandle*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, bytes_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bytes_scheme);
}

}  // namespace shell
